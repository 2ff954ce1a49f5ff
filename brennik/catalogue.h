// The model catalogue and its conversion cache. The `.glb` files of "mods\weapon_models" and
// "mods\models" are offered by name; a named file is converted into a game-ready model (read,
// textures built, textures created in the game) once, and again only when its size or last-write
// time changes.
//
// The file system and the game's texture creation are reached through two small tables of
// operations, so the rules here run the same against the real folders and against a test's.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "brennik/tex_atlas.h"
#include "quarn-rt/files.h"
#include "quarn/error.h"
#include "quarn/glb/model.h"
#include "quarn/textures.h"

namespace brennik {

using namespace base;

inline constexpr u64 GLB_READ_LIMIT = quarn_rt::READ_LIMIT_GLB;  // 64 MiB
inline constexpr u32 FOLDER_ENTRY_LIMIT = 4096;
inline constexpr Str MODEL_FOLDERS[] = {"mods\\weapon_models", "mods\\models"};

struct DirEntry {
    String name;  // UTF-8, case as on disk, no folder
    bool directory;
};

// A file's size and last-write time (a Windows file time); both 0 when they cannot be had.
struct FileStamp {
    u64 size;
    u64 last_write;
    bool operator==(const FileStamp& o) const { return size == o.size && last_write == o.last_write; }
};

// Paths are UTF-8 with backslashes, relative to the game folder unless `absolute`.
struct ModelFiles {
    // The folder's entries in listing order, at most FOLDER_ENTRY_LIMIT, "." and ".." left out.
    Vec<DirEntry> (*list_folder)(Str folder);
    // Whether a file or folder exists at the path.
    bool (*exists)(Str path, bool absolute);
    FileStamp (*stamp)(Str path, bool absolute);
    // None when the file cannot be opened; at most `limit` bytes.
    Option<Vec<u8>> (*read)(Str path, bool absolute, u64 limit);
};

// The game folder's files through the Windows functions of the game's import table.
const ModelFiles& game_model_files();

// A texture as the game registered it.
using ModelTexture = quarn::TextureHandle;

// Creates a game texture from RGBA8 pixels under a unique name.
struct TextureMaker {
    void* ctx;
    Result<ModelTexture, quarn::Error> (*create)(void* ctx, Str name, u32 width, u32 height, Bytes rgba);
};

struct CachedModel {
    String key;                       // the lower-cased trimmed name
    ModelTextures converted;          // the model (uvs remapped when an atlas was built) and images
    Option<ModelTexture> diffuse;
    Option<ModelTexture> normal;
    Option<ModelTexture> flat;
    FileStamp stamp;                  // of the file when it was converted

    const quarn::GlbModel& model() const { return converted.model; }
};

// Ordered by key.
class ConversionCache {
public:
    const CachedModel* find(Str key) const;
    // Stores the entry under its key, replacing (and releasing) an older one of that key.
    void put(CachedModel entry);
    usize len() const { return entries_.len(); }
    void clear() { entries_.clear(); }
    CSpan<CachedModel> entries() const { return entries_.span(); }

private:
    Vec<CachedModel> entries_;
};

enum class ModelLoadKind : u8 { Missing, ParseFailed, Ready };

// Missing carries the name as given, ParseFailed the reader's message, Ready the cache key.
struct ModelLoad {
    ModelLoadKind kind;
    String text;
};

// The listing rules over the folders' entries (first folder first): files only, names ending in
// ".glb" (ASCII case ignored) and longer than 3 bytes, the first of names equal ignoring ASCII
// case, then stably sorted by their ASCII-lower-cased bytes.
Vec<String> catalogue_from_listings(CSpan<Vec<DirEntry>> folders);

// Lists both folders into `glb_files`, logs the count and returns it.
usize scan_glb_files(const ModelFiles& files, Vec<String>& glb_files);

// The lower-cased trimmed name ("" for a blank one).
String model_cache_key(Str name);

struct PathCandidate {
    String path;
    bool absolute;
};
// Where a trimmed name may be, in the order tried: the name itself as an absolute path when it
// looks like one ("C:\..." or "C:/..."), then under "mods\weapon_models\", "mods\models\",
// "weapon_models\" and as it is, every slash turned into a backslash.
Vec<PathCandidate> model_path_candidates(Str trimmed);

// Finds the file for a name and returns the cache's entry for it, converting it first when the
// cache has none of the file's size and last-write time. `next_texture_number` names the textures
// and only ever grows.
ModelLoad load_converted_model(const ModelFiles& files, const TextureMaker& textures, ConversionCache& cache,
                               u32& next_texture_number, Str name);

}  // namespace brennik
