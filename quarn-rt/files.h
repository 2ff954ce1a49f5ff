// Files under the game folder: the folder itself, wide paths, opening, reading a whole file up to
// a limit, writing a file atomically, making sure a folder exists, and a file's attributes.
// Create, read, write, flush and close come from the host's cells; the rest are late-bound
// Windows functions (the game's own imports). Nothing here logs: callers report in their words.
//
// A wide path is UTF-16 code units ended by one NUL unit (what the Windows calls receive); paths
// are built as UTF-8 relative to the game folder and converted only for the call.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"

namespace quarn_rt {

using namespace base;

inline constexpr u32 GENERIC_READ = 0x80000000;
inline constexpr u32 GENERIC_WRITE = 0x40000000;
inline constexpr u32 CREATE_ALWAYS = 2;
inline constexpr u32 OPEN_EXISTING = 3;
inline constexpr u32 FILE_ATTRIBUTE_DIRECTORY = 0x10;

// What each caller of read_file reads at most (a longer file is cut to the limit).
inline constexpr u64 READ_LIMIT_QUARN_TOML = 0x10000;        // quarn.toml
inline constexpr u64 READ_LIMIT_MOD_FILE = 0x1000000;        // mods\<mod>\settings.toml and store.txt
inline constexpr u64 READ_LIMIT_WEAPON_MODELS = 0x80000;     // mods\weapon_models.toml
inline constexpr u64 READ_LIMIT_GLB = 0x4000000;             // .glb model files

// The folder of the game executable, ending with its separator; empty when the module path
// cannot be read whole (0 or 520 units and more) or holds no separator.
WString game_dir();

// first, then second (either may be empty), then the UTF-8 tail as UTF-16, then a NUL.
WString path_join_wide(CSpan<u16> first, CSpan<u16> second, Str tail);
inline WString path_join_wide(const WString& first, const WString& second, Str tail) {
    return path_join_wide(first.units(), second.units(), tail);
}

// CreateFileW(path, access, share read | write | delete, no security, disposition, normal
// attributes, no template); none when it answers 0 or INVALID_HANDLE_VALUE.
Option<void*> open_file(const u16* path, u32 access, u32 disposition);
void close_file(void* handle);

// The file's bytes, at most `limit` of them; none only when the file cannot be opened (an empty
// file is an empty list; a read error part-way gives what was read so far). `*cut` (when given)
// says whether the file held more than `limit` bytes: such a file must not be saved over from
// what was read, or its tail is lost.
Option<Vec<u8>> read_file(const u16* path, u64 limit, bool* cut = nullptr);
inline Option<Vec<u8>> read_file(const WString& path, u64 limit, bool* cut = nullptr) {
    return read_file(path.c_str(), limit, cut);
}

// Why a file could not be read whole: it is not there; it is there but could not be opened or
// read to its end (another process holds it, a read failed); it holds more than the limit.
enum class ReadFailure : u8 { Missing, Unreadable, OverLimit };

// The whole file when it could be read to its end within `limit` bytes. For files that are
// written back from what was read: only Missing means there is nothing to lose.
Result<Vec<u8>, ReadFailure> read_file_whole(const u16* path, u64 limit);
inline Result<Vec<u8>, ReadFailure> read_file_whole(const WString& path, u64 limit) {
    return read_file_whole(path.c_str(), limit);
}

// A text file the player edits (settings, mappings), as read for its lines.
struct EditedFileRead {
    Vec<u8> bytes;
    bool keep = false;  // cut at the limit, or UTF-16: saving over it would lose what it holds
};

// read_file for such a file, `name` being what the log calls it. A file past `limit` gives its
// first `limit` bytes and logs "<name> is larger than <limit> bytes: only its first <limit> bytes
// were read, and it will not be saved over"; a UTF-16 file reads as empty and logs "<name> is
// UTF-16 text, which is not read: save it as UTF-8". None when it cannot be opened.
Option<EditedFileRead> read_edited_file(const u16* path, Str name, u64 limit);

// Writes `<path>.tmp` and moves it over the path; when that fails, deletes the temporary file and
// writes the path directly. True when the whole content reached the file at the path.
bool write_file_atomic(const u16* path, Bytes bytes);
inline bool write_file_atomic(const WString& path, Bytes bytes) { return write_file_atomic(path.c_str(), bytes); }

// True when the path is a directory afterwards; creates one level only (the parent must exist).
bool ensure_dir(const u16* path);
inline bool ensure_dir(const WString& path) { return ensure_dir(path.c_str()); }

struct FileAttributes {
    bool found;
    u32 attributes;
};
// GetFileAttributesW once; not found when the function is unavailable or answers
// INVALID_FILE_ATTRIBUTES.
FileAttributes file_attributes(const u16* path);
inline FileAttributes file_attributes(const WString& path) { return file_attributes(path.c_str()); }

#if defined(QUARN_NATIVE)
// Tests only: forget the late-bound functions so that the next use resolves them again.
void files_forget_functions();
#endif

}  // namespace quarn_rt
