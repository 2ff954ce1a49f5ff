/*
 * Runs reading, atomic writing, folder creation, attribute queries, game folder lookup and path
 * joining against real files in a temporary folder. Fakes stand in for the Windows file functions:
 * they narrow the UTF-16 path, do the work with POSIX calls and count themselves in g_calls. The
 * code under test reaches them through game import cells or through the exports of a fake kernel
 * module. Late-bound functions are forgotten around each test, so a test has to set up its imports
 * or loader before its first file call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_windows.h"
#include "quarn-rt/files.h"
#include "support/test_host.h"

using namespace quarn_rt;

namespace {

// The fakes are called through Windows function pointers, so they must take their arguments in the
// Microsoft x64 registers (rcx, rdx, r8), not in the System V ones the rest of this test binary
// uses.
#define MS __attribute__((ms_abi))

using test_host::narrow;

// Shared by the fakes and cleared in SetUp. A test with several blocks keeps adding to the same
// counts unless it clears them itself.
struct Calls {
    int attributes = 0, create_dir = 0, move = 0, del = 0;
    bool move_fails = false;
} g_calls;

// Answers as Windows does: 0xFFFFFFFF for a path that cannot be queried, 0x10 for a folder, 0x80
// for a plain file.
MS uint32_t fake_get_file_attributes(const uint16_t* p) {
    g_calls.attributes++;
    struct stat st;
    if (stat(narrow(p).c_str(), &st) != 0) return 0xFFFFFFFF;
    return S_ISDIR(st.st_mode) ? 0x10 : 0x80;
}
MS int32_t fake_create_directory(const uint16_t* p, void*) {
    g_calls.create_dir++;
    // mkdir makes only the last path component, so a missing parent fails here just as it does
    // with CreateDirectoryW.
    return mkdir(narrow(p).c_str(), 0755) == 0;
}
MS int32_t fake_move_file_ex(const uint16_t* from, const uint16_t* to, uint32_t flags) {
    g_calls.move++;
    // 9 is replace-existing (1) plus write-through (8). With other flags the move is refused, so a
    // caller that dropped either one would fail the tests. The call is counted before this check,
    // so refused moves count too.
    if (g_calls.move_fails || flags != 9) return 0;
    return std::rename(narrow(from).c_str(), narrow(to).c_str()) == 0;
}
MS int32_t fake_delete_file(const uint16_t* p) {
    g_calls.del++;
    return unlink(narrow(p).c_str()) == 0;
}

WString wide(const std::string& p) { return WString::from_utf8(base::Str(p.data(), p.size())); }

void write_native(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::install();
        fake_windows::forget_all();
        g_calls = {};
        dir = test_host::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // Functions found through a fake kernel module are jump stubs in that module's own memory,
    // which is unmapped when the test body ends. A cached address must not reach the next test.
    void TearDown() override { fake_windows::forget_all(); }
    // The late-bound functions as game imports, except those named in `missing`.
    void imports(fake_windows::GameImports& g, const std::string& missing = "") {
        // `missing` is searched as plain text, so several names can be listed in one string. A
        // name found there leaves its table slot at 0.
        if (missing.find("GetFileAttributesW") == std::string::npos) g.set("GetFileAttributesW", (void*)&fake_get_file_attributes);
        if (missing.find("CreateDirectoryW") == std::string::npos) g.set("CreateDirectoryW", (void*)&fake_create_directory);
        if (missing.find("MoveFileExW") == std::string::npos) g.set("MoveFileExW", (void*)&fake_move_file_ex);
        if (missing.find("DeleteFileW") == std::string::npos) g.set("DeleteFileW", (void*)&fake_delete_file);
    }
    std::string dir;
};

std::string bytes_of(const base::Vec<base::u8>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.len()); }

}  // namespace

TEST_F(Files, ReadFileLimitsEmptyAndMissing) {
    std::string big(3000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    write_native(dir + "/big", big);
    write_native(dir + "/empty", "");
    struct Case { const char* name; uint64_t limit; bool some; std::string want; bool cut; } cases[] = {
        {"big", 3000, true, big, false},                 // exactly the limit: whole
        {"big", 2999, true, big.substr(0, 2999), true},  // one byte more: cut, and said so
        {"big", 1024, true, big.substr(0, 1024), true},
        {"big", 1 << 20, true, big, false},
        {"empty", 100, true, "", false},                 // empty, not none
        {"empty", 0, true, "", false},
        {"missing", 100, false, "", false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so the check below passes only if
        // read_file stores the flag itself, also when the file is missing.
        bool cut = !c.cut;
        auto r = read_file(wide(dir + "/" + c.name), c.limit, &cut);
        ASSERT_EQ(r.is_some(), c.some) << c.name << " " << c.limit;
        if (c.some) EXPECT_EQ(bytes_of(*r), c.want) << c.name << " " << c.limit;
        EXPECT_EQ(cut, c.cut) << c.name << " " << c.limit;
    }
}

namespace {
MS int32_t fake_get_file_size_ex(void* h, int64_t* size) {
    struct stat st;
    // The handle is taken as a file descriptor plus one: handle 4 means descriptor 3. This keeps
    // descriptor 0 apart from a null handle.
    if (fstat(int(reinterpret_cast<intptr_t>(h) - 1), &st) != 0) return 0;
    *size = st.st_size;
    return 1;
}
}  // namespace

TEST_F(Files, LargeFilesReadFastAndInOneAllocationWhenTheSizeIsKnown) {
    // 16 MiB once took 45 s in 1 KiB appends that each copied everything read so far.
    std::string big(16 << 20, '\0');
    // Keeps bits 24 to 31 of the product, 0x9E for i = 1 and 0x3C for i = 2. Neighbouring bytes
    // differ, so a chunk copied to the wrong offset is likely to show.
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 2654435761u >> 24);
    write_native(dir + "/model.glb", big);
    for (bool size_known : {false, true}) {
        fake_windows::Image kernel32;
        kernel32.export_fn("GetFileSizeEx", (void*)&fake_get_file_size_ex);
        kernel32.build();
        fake_windows::Loader loader;
        loader.add(u"kernel32.dll", kernel32.base());
        // Without this call there is no environment block, so the GetFileSizeEx export cannot be
        // found and the read has to manage without knowing the size.
        if (size_known) loader.install();
        auto start = std::chrono::steady_clock::now();
        bool cut = true;
        auto r = read_file(wide(dir + "/model.glb"), READ_LIMIT_GLB, &cut);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(r.is_some());
        EXPECT_FALSE(cut);
        // Compared as a bool because EXPECT_EQ would print both 16 MiB strings on a mismatch.
        EXPECT_TRUE(bytes_of(*r) == big);
        EXPECT_LT(seconds, 0.5) << size_known;
        // The size plus the one byte that would show the file is longer than the limit.
        if (size_known) EXPECT_EQ(r->capacity(), big.size() + 1);
        // Runs while the image and the loader are still alive, so the next round starts without
        // addresses into memory that is about to be unmapped.
        fake_windows::forget_all();
    }
}

TEST_F(Files, AtomicWriteReplacesThroughTheTemporaryFile) {
    fake_windows::GameImports g;
    imports(g);
    std::string target = dir + "/store.txt";
    // Longer than the new text, so a write over the old file without truncating it would leave a
    // tail and fail the comparison.
    write_native(target, "old content that is longer");
    std::string text = "new";
    EXPECT_TRUE(write_file_atomic(wide(target), base::Str(text.data(), text.size()).bytes()));
    EXPECT_EQ(test_host::read_all(target), "new");
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    EXPECT_EQ(g_calls.move, 1);
    // A successful move takes the temporary file away, which leaves nothing to delete.
    EXPECT_EQ(g_calls.del, 0);
}

TEST_F(Files, AtomicWriteFallsBackToTheTarget) {
    std::string text = "direct";
    base::Bytes bytes = base::Str(text.data(), text.size()).bytes();
    {
        // MoveFileExW unavailable: the target is written directly and the temporary file deleted.
        fake_windows::GameImports g;
        imports(g, "MoveFileExW");
        std::string target = dir + "/a.toml";
        write_native(target, "previous");
        EXPECT_TRUE(write_file_atomic(wide(target), bytes));
        EXPECT_EQ(test_host::read_all(target), "direct");
        EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
        EXPECT_EQ(g_calls.del, 1);
    }
    fake_windows::forget_all();
    {
        // MoveFileExW failing takes the same way.
        fake_windows::GameImports g;
        imports(g);
        // Stays set for the rest of this test, since g_calls is not cleared between the blocks.
        g_calls.move_fails = true;
        std::string target = dir + "/b.toml";
        EXPECT_TRUE(write_file_atomic(wide(target), bytes));
        EXPECT_EQ(test_host::read_all(target), "direct");
        EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    }
    fake_windows::forget_all();
    {
        // Without DeleteFileW the temporary file stays, and the target is still written.
        fake_windows::GameImports g;
        imports(g, "MoveFileExW DeleteFileW");
        std::string target = dir + "/c.toml";
        EXPECT_TRUE(write_file_atomic(wide(target), bytes));
        EXPECT_EQ(test_host::read_all(target), "direct");
    }
    // A failing write is reported, never taken for success.
    fake_windows::forget_all();
    fake_windows::GameImports g;
    imports(g);
    test_host::set_write_fails(true);
    EXPECT_FALSE(write_file_atomic(wide(dir + "/d.toml"), bytes));
    // and a target that exists keeps what it held: a temporary file that could not be written
    // whole is no reason to write over the target.
    std::string kept = dir + "/kept.toml";
    write_native(kept, "what the file held");
    EXPECT_FALSE(write_file_atomic(wide(kept), bytes));
    EXPECT_EQ(test_host::read_all(kept), "what the file held");
    EXPECT_FALSE(std::filesystem::exists(kept + ".tmp"));
    // Switched off before the last check, so that only the missing folder can make that write
    // fail. The setting belongs to the test host, not to this fixture.
    test_host::set_write_fails(false);
    // A folder that does not exist cannot take the file.
    EXPECT_FALSE(write_file_atomic(wide(dir + "/missing/e.toml"), bytes));
}

TEST_F(Files, EnsureDir) {
    fake_windows::GameImports g;
    imports(g);
    std::filesystem::create_directory(dir + "/exists");
    write_native(dir + "/file", "x");
    EXPECT_TRUE(ensure_dir(wide(dir + "/exists")));
    // An existing folder is recognised by its attributes alone, without trying to create it.
    EXPECT_EQ(g_calls.create_dir, 0);
    EXPECT_FALSE(ensure_dir(wide(dir + "/file")));
    EXPECT_TRUE(ensure_dir(wide(dir + "/new")));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/new"));
    EXPECT_FALSE(ensure_dir(wide(dir + "/missing/below")));  // one level only

    FileAttributes a = file_attributes(wide(dir + "/file"));
    EXPECT_TRUE(a.found);
    EXPECT_EQ(a.attributes, 0x80u);
    EXPECT_FALSE(file_attributes(wide(dir + "/nothing")).found);
}

TEST_F(Files, WithoutTheFunctionsNothingIsFound) {
    fake_windows::GameImports g;
    imports(g, "GetFileAttributesW CreateDirectoryW");
    std::filesystem::create_directory(dir + "/exists");
    // The folder really exists, so a false answer means the functions were out of reach: their
    // slots are 0, and SetUp left no environment block through which kernel exports could be
    // found.
    EXPECT_FALSE(file_attributes(wide(dir + "/exists")).found);
    EXPECT_FALSE(ensure_dir(wide(dir + "/exists")));
}

// A host whose game image has no import cells (no GameTable, a build other than the measured one)
// or whose table leaves a slot or a cell at 0: every file function comes from kernelbase.dll's or
// kernel32.dll's exports instead.
TEST_F(Files, WithoutTheGameImportsTheKernelExportsServe) {
    // The module names differ in case on purpose to the lookup: each spelling has to match, so the
    // comparison must ignore case.
    struct Host { const char* name; bool table; bool zero_slot; bool zero_cell; const char16_t* module; } hosts[] = {
        {"no game table, another build", false, false, false, u"KernelBase.dll"},
        {"a table slot of 0", true, true, false, u"kernel32.dll"},
        {"a cell holding 0", true, false, true, u"KERNELBASE.DLL"},
    };
    for (const Host& h : hosts) {
        SCOPED_TRACE(h.name);
        // Functions cached in the previous round point into an image that is already unmapped, so
        // they are dropped before the next file call.
        fake_windows::forget_all();
        g_calls = {};
        fake_windows::Image kernel;
        kernel.export_fn("GetFileAttributesW", (void*)&fake_get_file_attributes);
        kernel.export_fn("CreateDirectoryW", (void*)&fake_create_directory);
        kernel.export_fn("MoveFileExW", (void*)&fake_move_file_ex);
        kernel.export_fn("DeleteFileW", (void*)&fake_delete_file);
        kernel.build();
        fake_windows::Loader loader;
        loader.add(h.module, kernel.base());
        loader.install();
        // Empty for the host without a table. Otherwise it has to live to the end of the round,
        // because its destructor clears the game table pointer.
        std::unique_ptr<fake_windows::GameImports> g;
        QUARN_LINK.game_timestamp = 0x12345678;
        if (h.table) {
            g = std::make_unique<fake_windows::GameImports>();
            // set() gives slot i the offset 8 * (i + 1), so even slot 0 gets a nonzero offset, 8.
            // A null function therefore tests a valid slot whose cell holds 0, while a slot of 0
            // comes only from clear_slot below.
            for (size_t slot = 0; slot < 4; slot++) g->set(slot, h.zero_cell ? nullptr : (void*)&fake_get_file_attributes);
            if (h.zero_slot) for (size_t slot = 0; slot < 4; slot++) g->clear_slot(slot);
        }
        // The index in `hosts` names the folder "0", "1" or "2", so ensure_dir has to create a new
        // one in each round.
        std::string folder = dir + "/" + std::to_string(&h - hosts);
        EXPECT_TRUE(ensure_dir(wide(folder)));
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        std::string target = folder + "/store.txt";
        write_native(target, "old");
        std::string text = "new";
        EXPECT_TRUE(write_file_atomic(wide(target), base::Str(text.data(), text.size()).bytes()));
        EXPECT_EQ(test_host::read_all(target), "new");
        EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
        EXPECT_EQ(g_calls.move, 1) << "moved into place, not written directly";
        // With the move failing, the temporary file is still deleted before the direct write.
        g_calls.move_fails = true;
        EXPECT_TRUE(write_file_atomic(wide(target), base::Str(text.data(), text.size()).bytes()));
        EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
        EXPECT_EQ(g_calls.del, 1);
    }
    QUARN_LINK.game_timestamp = 0;
    fake_windows::forget_all();
}

namespace {
// The length the fake reports is set apart from the path text, so a short text can stand for a
// path of 519 or more units.
uint32_t g_module_path_len;
const char* g_module_path;
MS uint32_t fake_module_file_name(void*, uint16_t* buf, uint32_t size) {
    uint32_t n = g_module_path_len;
    // Repeats the text until n units or the buffer are filled. The 12-character path at length 519
    // runs 43 times and then adds 3 units, ending in "C:\".
    for (uint32_t i = 0; i < n && i < size; i++) buf[i] = uint16_t(g_module_path[i % std::strlen(g_module_path)]);
    if (n < size) buf[n] = 0;
    // As in Windows, a path that does not fit returns the buffer size. With 520 units of room,
    // lengths 520 and 600 both return 520 without a terminator, so the caller cannot tell a full
    // buffer from a cut path.
    return n > size ? size : n;
}
}  // namespace

TEST_F(Files, GameDirFromTheModulePath) {
    // The link holds the address of a cell which in turn holds the function's address, as an
    // import table does. This local must outlive each game_dir call, and the saved pointer is put
    // back before it goes away.
    base::u64 cell = reinterpret_cast<base::u64>(&fake_module_file_name);
    Cell saved = QUARN_LINK.get_module_file_name_w;
    QUARN_LINK.get_module_file_name_w = &cell;
    struct Case { const char* path; uint32_t len; const char* want; } cases[] = {
        {"C:\\Games\\G\\game.exe", 19, "C:\\Games\\G\\"},
        {"D:/x/y.exe", 10, "D:/x/"},
        {"game.exe", 8, ""},
        {"C:\\", 0, ""},
        // 519 units are taken; 520 may be a cut path and give no folder
        {"C:\\aaaaaaaa\\", 519, nullptr},
        {"C:\\aaaaaaaa\\", 520, ""},
        {"C:\\aaaaaaaa\\", 600, ""},
    };
    for (const Case& c : cases) {
        g_module_path = c.path;
        g_module_path_len = c.len;
        base::String u = game_dir().to_utf8_lossy();
        // An empty string may have no data, and std::string must not be built from a null pointer.
        std::string got(u.data() ? u.data() : "", u.len());
        if (c.want) {
            EXPECT_EQ(got, c.want) << c.path << " " << c.len;
        } else {
            EXPECT_FALSE(got.empty()) << c.len;
            EXPECT_EQ(got.back(), '\\');
        }
    }
    QUARN_LINK.get_module_file_name_w = saved;
}

TEST_F(Files, PathJoinWide) {
    WString a = WString::from_utf8("C:\\g\\");
    WString b = WString::from_utf8("mods\\");
    // The parts bring their own separators and none is added; the "/" is kept as it is. The two
    // UTF-8 bytes of é become one unit and the four of the emoji a surrogate pair, giving 5 + 5 +
    // 3 + 2 + 4 = 19 units.
    WString p = path_join_wide(a, b, "m\xC3\xA9/\xF0\x9F\x98\x80.txt");
    std::u16string want = u"C:\\g\\mods\\m\u00e9/\U0001F600.txt";
    ASSERT_EQ(p.len(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(p.units()[i], want[i]) << i;
    // The terminator lies just past len() and is not counted in it.
    EXPECT_EQ(p.c_str()[p.len()], 0);
    WString empty = path_join_wide(WString(), WString(), "quarn.toml");
    EXPECT_EQ(empty.len(), 10u);
}
