#include "quarn-rt/files.h"

#include "base/mem.h"
#include "base/utf8.h"
#include "quarn-rt/log.h"
#include "quarn-rt/host.h"
#include "quarn-rt/win32.h"

namespace quarn_rt {

namespace {

constexpr u32 FILE_SHARE_ALL = 0x1 | 0x2 | 0x4;  // read | write | delete
constexpr u32 FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr u32 INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr u32 MOVEFILE_REPLACE_AND_WRITE_THROUGH = 0x1 | 0x8;
constexpr u32 MODULE_PATH_UNITS = 520;
// What one ReadFile call asks for when the file's size is not known (or the file grew).
constexpr u32 READ_CHUNK = 0x10000;

using GetFileAttributesWFn = u32(QUARN_WINAPI*)(const u16* path);
using CreateDirectoryWFn = i32(QUARN_WINAPI*)(const u16* path, void* security);
using MoveFileExWFn = i32(QUARN_WINAPI*)(const u16* from, const u16* to, u32 flags);
using DeleteFileWFn = i32(QUARN_WINAPI*)(const u16* path);
using GetFileSizeExFn = i32(QUARN_WINAPI*)(void* file, i64* size);

// Cache words of the late-bound functions (game imports).
struct FileFunctions {
    u64 get_file_attributes_w;
    u64 create_directory_w;
    u64 move_file_ex_w;
    u64 delete_file_w;
    u64 get_file_size_ex;
};
constinit FileFunctions g_fns = {};

Option<u64> late(u64* word, Str name) {
    if (!link_valid()) return None;
    return cached_game_import(word, name);
}

usize wide_len(const u16* p) {
    usize n = 0;
    while (p[n]) n++;
    return n;
}

// The whole content through the host's WriteFile, then flush and close; true when every byte
// was written.
bool write_whole(void* h, Bytes bytes) {
    auto write = cell_fn<WriteFileFn>(QUARN_LINK.write_file);
    auto flush = cell_fn<HandleFn>(QUARN_LINK.flush_file_buffers);
    u32 done = 0;
    i32 ok = write ? write(h, bytes.ptr, u32(bytes.len), &done, nullptr) : 0;
    if (flush) flush(h);
    close_file(h);
    return ok != 0 && u64(done) == bytes.len;
}

}  // namespace

WString game_dir() {
    u16 buf[MODULE_PATH_UNITS];
    mem_set(buf, 0, sizeof buf);
    auto f = cell_fn<GetModuleFileNameWFn>(QUARN_LINK.get_module_file_name_w);
    u32 n = f ? f(nullptr, buf, MODULE_PATH_UNITS) : 0;
    // 0 is a failure and 520 may be a cut path: neither names the folder.
    if (n == 0 || n >= MODULE_PATH_UNITS) return WString();
    while (n > 0 && buf[n - 1] != '\\' && buf[n - 1] != '/') n--;
    if (n == 0) return WString();
    return WString::from_units(CSpan<u16>(buf, n));
}

WString path_join_wide(CSpan<u16> first, CSpan<u16> second, Str tail) {
    WString w;
    w.append_units(first);
    w.append_units(second);
    w.append_utf8(tail);
    return w;
}

Option<void*> open_file(const u16* path, u32 access, u32 disposition) {
    auto create = cell_fn<CreateFileWFn>(QUARN_LINK.create_file_w);
    if (!create) return None;
    void* h = create(path, access, FILE_SHARE_ALL, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == nullptr || h == reinterpret_cast<void*>(~uptr(0))) return None;
    return h;
}

void close_file(void* handle) {
    auto close = cell_fn<HandleFn>(QUARN_LINK.close_handle);
    if (close) close(handle);
}

// The open file's size, when the system will say it (GetFileSizeEx is not one of the game's
// imports; it comes from the kernel modules' exports).
Option<u64> file_size(void* handle) {
    if (!link_valid()) return None;
    Option<u64> f = cached_lookup(&g_fns.get_file_size_ex, [] { return export_kernel("GetFileSizeEx"); });
    if (!f) return None;
    i64 size = 0;
    if (fn_at<GetFileSizeExFn>(*f)(handle, &size) == 0 || size < 0) return None;
    return u64(size);
}

namespace {

struct FileRead {
    Vec<u8> bytes;   // at most the limit
    bool whole;      // read to its end without a failed read
    bool cut;        // held more than the limit
};

FileRead read_open_file(void* h, u64 limit) {
    FileRead r{Vec<u8>(), true, false};
    auto read = cell_fn<ReadFileFn>(QUARN_LINK.read_file);
    if (!read) r.whole = false;
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    const u64 want = limit < ~u64(0) ? limit + 1 : limit;
    Vec<u8>& bytes = r.bytes;
    // A file of known size is read in one allocation of that size (plus the probe byte).
    if (Option<u64> size = file_size(h)) bytes.reserve(usize(min(*size, limit) + 1));
    while (read && u64(bytes.len()) < want) {
        usize at = bytes.len();
        usize room = bytes.capacity() - at;
        if (room == 0) {
            bytes.reserve(at + READ_CHUNK);
            room = bytes.capacity() - at;
        }
        u32 ask = u32(min(u64(room), min(want - at, u64(0x40000000))));
        bytes.resize_uninit(at + ask);
        u32 got = 0;
        bool ok = read(h, bytes.data() + at, ask, &got, nullptr) != 0;
        bytes.truncate(at + min(got, ask));
        if (!ok) r.whole = false;
        if (!ok || got == 0) break;
    }
    if (u64(bytes.len()) > limit) {
        bytes.truncate(usize(limit));
        r.cut = true;
    }
    close_file(h);
    return r;
}

// Only a path the system reports as absent is missing: when it cannot be asked, the file may
// be there.
bool known_missing(const u16* path) {
    Option<u64> f = late(&g_fns.get_file_attributes_w, "GetFileAttributesW");
    return f && fn_at<GetFileAttributesWFn>(*f)(path) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace

Option<Vec<u8>> read_file(const u16* path, u64 limit, bool* cut) {
    if (cut) *cut = false;
    Option<void*> h = open_file(path, GENERIC_READ, OPEN_EXISTING);
    if (!h) return None;
    FileRead r = read_open_file(*h, limit);
    if (cut) *cut = r.cut;
    return move(r.bytes);
}

Option<EditedFileRead> read_edited_file(const u16* path, Str name, u64 limit) {
    bool cut = false;
    Option<Vec<u8>> bytes = read_file(path, limit, &cut);
    if (!bytes) return None;
    EditedFileRead r;
    r.keep = cut;
    if (cut)
        log_args("{} is larger than {} bytes: only its first {} bytes were read, and it will not be saved over", name,
                 limit, limit);
    if (looks_like_utf16(bytes->span())) {
        log_args("{} is UTF-16 text, which is not read: save it as UTF-8", name);
        r.keep = true;
        return r;
    }
    r.bytes = move(*bytes);
    return r;
}

Result<Vec<u8>, ReadFailure> read_file_whole(const u16* path, u64 limit) {
    Option<void*> h = open_file(path, GENERIC_READ, OPEN_EXISTING);
    if (!h) return err(known_missing(path) ? ReadFailure::Missing : ReadFailure::Unreadable);
    FileRead r = read_open_file(*h, limit);
    if (r.cut) return err(ReadFailure::OverLimit);
    if (!r.whole) return err(ReadFailure::Unreadable);
    return move(r.bytes);
}

bool write_file_atomic(const u16* path, Bytes bytes) {
    usize n = wide_len(path);
    WString temp = WString::from_units(CSpan<u16>(path, n));
    temp.append_utf8(".tmp");
    Option<u64> delete_fn = late(&g_fns.delete_file_w, "DeleteFileW");
    auto delete_temp = [&] {
        if (delete_fn) fn_at<DeleteFileWFn>(*delete_fn)(temp.c_str());
    };

    Option<void*> h = open_file(temp.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    bool temp_whole = false;
    if (h) {
        temp_whole = write_whole(*h, bytes);
        // A temporary file that could not be written whole (a full disk, say) says the target's
        // write would fail too: the target keeps what it holds.
        if (!temp_whole) {
            delete_temp();
            return false;
        }
        Option<u64> move_fn = late(&g_fns.move_file_ex_w, "MoveFileExW");
        if (move_fn && fn_at<MoveFileExWFn>(*move_fn)(temp.c_str(), path, MOVEFILE_REPLACE_AND_WRITE_THROUGH) != 0)
            return true;
    }
    // No rename (none available, or the target is held open): the target is written directly. The
    // temporary file, which holds the whole new content, goes only once that worked.
    Option<void*> direct = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
    bool ok = direct && write_whole(*direct, bytes);
    if (ok || !temp_whole) delete_temp();
    return ok;
}

FileAttributes file_attributes(const u16* path) {
    Option<u64> f = late(&g_fns.get_file_attributes_w, "GetFileAttributesW");
    if (!f) return {false, 0};
    u32 a = fn_at<GetFileAttributesWFn>(*f)(path);
    if (a == INVALID_FILE_ATTRIBUTES) return {false, 0};
    return {true, a};
}

bool ensure_dir(const u16* path) {
    FileAttributes a = file_attributes(path);
    if (a.found && (a.attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    Option<u64> create = late(&g_fns.create_directory_w, "CreateDirectoryW");
    if (!create) return false;
    fn_at<CreateDirectoryWFn>(*create)(path, nullptr);
    a = file_attributes(path);
    return a.found && (a.attributes & FILE_ATTRIBUTE_DIRECTORY);
}

#if defined(QUARN_NATIVE)
void files_forget_functions() { g_fns = {}; }
#endif

}  // namespace quarn_rt
