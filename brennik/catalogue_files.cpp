// The catalogue's file operations on the game folder: listing through the game's own
// FindFirstFileW, FindNextFileW and FindClose, and the runtime's attribute and read calls.
#include "base/utf8.h"
#include "brennik/catalogue.h"
#include "quarn-rt/files.h"
#include "quarn-rt/win32.h"

namespace brennik {

namespace {

// WIN32_FIND_DATAW: 592 bytes.
struct FindData {
    // The times are pairs of u32 because a u64 here would be aligned to offset 8 and shift every
    // later field.
    u32 attributes;
    u32 creation_time[2];
    u32 access_time[2];
    u32 write_time[2];   // low word, high word
    // The high half comes before the low half, the reverse of the time fields.
    u32 size_high;
    u32 size_low;
    u32 reserved[2];
    u16 name[260];
    u16 alternate_name[14];
};
// 4 + 3 x 8 + 2 x 4 + 8 + 520 + 28 = 592. Windows writes the whole structure, so a smaller one
// would be overrun.
static_assert(sizeof(FindData) == 592);

using FindFirstFileWFn = void*(QUARN_WINAPI*)(const u16* pattern, FindData* data);
using FindNextFileWFn = i32(QUARN_WINAPI*)(void* handle, FindData* data);
using FindCloseFn = i32(QUARN_WINAPI*)(void* handle);

// FindFirstFileW reports failure with this value, not with null.
constexpr u64 INVALID_HANDLE = ~u64(0);

// Resolved once each: 0 not yet, 1 unavailable, else the function.
constinit u64 FIND_FIRST_WORD = 0;
constinit u64 FIND_NEXT_WORD = 0;
constinit u64 FIND_CLOSE_WORD = 0;

struct FindFunctions {
    FindFirstFileWFn first;
    FindNextFileWFn next;
    FindCloseFn close;
};

// All three or none: a search that could be opened but not closed would leak its handle.
Option<FindFunctions> find_functions() {
    Option<u64> first = quarn_rt::cached_game_import(&FIND_FIRST_WORD, "FindFirstFileW");
    Option<u64> next = quarn_rt::cached_game_import(&FIND_NEXT_WORD, "FindNextFileW");
    Option<u64> close = quarn_rt::cached_game_import(&FIND_CLOSE_WORD, "FindClose");
    if (!first || !next || !close) return None;
    return FindFunctions{quarn_rt::fn_at<FindFirstFileWFn>(*first), quarn_rt::fn_at<FindNextFileWFn>(*next),
                         quarn_rt::fn_at<FindCloseFn>(*close)};
}

bool handle_ok(void* h) { return h != nullptr && u64(uptr(h)) != INVALID_HANDLE; }

WString wide_path(Str path, bool absolute) {
    if (absolute) return quarn_rt::path_join_wide(CSpan<u16>(), CSpan<u16>(), path);
    return quarn_rt::path_join_wide(quarn_rt::game_dir(), WString(), path);
}

// The entry's name: the UTF-16 units up to the first NUL (at most 260), unpaired surrogates as
// U+FFFD.
String entry_name(const FindData& d) {
    usize n = 0;
    while (n < 260 && d.name[n] != 0) n++;
    return WString::from_units(CSpan<u16>(d.name, n)).to_utf8_lossy();
}

// A folder that cannot be opened gives an empty list, just like an empty folder.
Vec<DirEntry> list_folder(Str folder) {
    Vec<DirEntry> out;
    Option<FindFunctions> f = find_functions();
    if (!f) return out;
    String pattern(folder);
    // The search needs a wildcard below the folder: "mods\models" becomes "mods\models\*". Without
    // it, the search would match the folder itself.
    if (!pattern.str().ends_with("\\") && !pattern.str().ends_with("/")) pattern.push('\\');
    pattern.push('*');
    WString wide = wide_path(pattern, false);
    FindData data{};
    void* h = f->first(wide.c_str(), &data);
    // A failed search has no handle to close, so returning here leaks nothing.
    if (!handle_ok(h)) return out;
    for (;;) {
        String name = entry_name(data);
        if (!(name == ".") && !(name == "..")) {
            out.push(DirEntry{move(name), (data.attributes & quarn_rt::FILE_ATTRIBUTE_DIRECTORY) != 0});
        }
        // Tested after the push, so the list stops at exactly the limit; "." and ".." do not count
        // towards it. Both ways out of the loop lead to the close below.
        if (out.len() >= FOLDER_ENTRY_LIMIT) break;
        // Cleared so that nothing of the previous entry remains when the next one is written.
        data = FindData{};
        if (f->next(h, &data) == 0) break;
    }
    f->close(h);
    return out;
}

bool exists(Str path, bool absolute) { return quarn_rt::file_attributes(wide_path(path, absolute)).found; }

// Searches for the exact path and takes size and time from the one entry found, without opening
// the file. The handle can be closed before `data` is read because the structure is local.
FileStamp stamp(Str path, bool absolute) {
    Option<FindFunctions> f = find_functions();
    if (!f) return FileStamp{0, 0};
    WString wide = wide_path(path, absolute);
    FindData data{};
    void* h = f->first(wide.c_str(), &data);
    if (!handle_ok(h)) return FileStamp{0, 0};
    f->close(h);
    // Each high half is widened before the shift, since shifting a u32 by 32 is undefined. A high
    // word of 1 and a low word of 5 give 4294967301 bytes.
    return FileStamp{u64(data.size_high) << 32 | data.size_low, u64(data.write_time[1]) << 32 | data.write_time[0]};
}

Option<Vec<u8>> read(Str path, bool absolute, u64 limit) { return quarn_rt::read_file(wide_path(path, absolute), limit); }

// Filled by position, in the order of the members of ModelFiles. The four signatures differ, so a
// swapped pair does not compile.
constexpr ModelFiles GAME_MODEL_FILES{list_folder, exists, stamp, read};

}  // namespace

const ModelFiles& game_model_files() { return GAME_MODEL_FILES; }

}  // namespace brennik
