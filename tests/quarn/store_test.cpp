#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../quarn-rt/fake_windows.h"
#include "quarn/error.h"
#include "quarn/state.h"
#include "quarn/store.h"
#include "support/test_host.h"

using namespace quarn;

namespace {

#define MS __attribute__((ms_abi))

std::string narrow(const uint16_t* w) {
    std::string s;
    for (; *w; w++) s.push_back(*w == '\\' ? '/' : char(*w));
    return s;
}

int g_writes = 0;  // moves of a finished temporary file over the store

MS uint32_t fake_get_file_attributes(const uint16_t* p) {
    struct stat st;
    if (stat(narrow(p).c_str(), &st) != 0) return 0xFFFFFFFF;
    return S_ISDIR(st.st_mode) ? 0x10 : 0x80;
}
MS int32_t fake_create_directory(const uint16_t* p, void*) { return mkdir(narrow(p).c_str(), 0755) == 0; }
MS int32_t fake_move_file_ex(const uint16_t* from, const uint16_t* to, uint32_t) {
    g_writes++;
    return std::rename(narrow(from).c_str(), narrow(to).c_str()) == 0;
}
MS int32_t fake_delete_file(const uint16_t* p) { return unlink(narrow(p).c_str()) == 0; }

std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const std::string& l : test_host::debug_lines()) {
        size_t p = l.find("] ");
        std::string m = p == std::string::npos ? l : l.substr(p + 2);
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
        out.push_back(m);
    }
    return out;
}

std::string s(const String& x) { return std::string(x.data(), x.len()); }
Str st(const std::string& x) { return Str(x.data(), x.size()); }

std::vector<std::pair<std::string, std::string>> entries_of(const Store& store) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const StoreEntry& e : store.entries) out.push_back({s(e.key), s(e.value)});
    return out;
}

// A game folder with `mods` in it and the file functions as game imports.
class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::install();
        fake_windows::forget_all();
        g_writes = 0;
        g.activate();
        g.set("GetFileAttributesW", (void*)&fake_get_file_attributes);
        g.set("CreateDirectoryW", (void*)&fake_create_directory);
        g.set("MoveFileExW", (void*)&fake_move_file_ex);
        g.set("DeleteFileW", (void*)&fake_delete_file);
        dir = test_host::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
        std::filesystem::create_directories(dir + "mods");
        game = WString::from_utf8(st(dir));
        store.folder = String("demo");
    }
    void TearDown() override { fake_windows::forget_all(); }
    std::string file() const { return dir + "mods/demo/store.txt"; }
    void plant(const std::string& text) {
        std::filesystem::create_directories(dir + "mods/demo");
        std::ofstream(file(), std::ios::binary) << text;
    }
    fake_windows::GameImports g;
    std::string dir;
    WString game;
    Store store;
};

}  // namespace

TEST(Store, TextEscapesOnlyTheFourCharactersAndReadsBack) {
    Store a;
    store_insert(a, "plain", "x = 1 # not a comment");
    store_insert(a, "tab\tkey", "a\tb\nc\\d\re");
    store_insert(a, "#hash", "");
    String text = store_text(a.entries);
    EXPECT_EQ(s(text), "# QUarn store 1\n"
                       "plain\tx = 1 # not a comment\n"
                       "tab\\tkey\ta\\tb\\nc\\\\d\\re\n"
                       "#hash\t\n");
    Store b;
    EXPECT_EQ(store_parse(b, text.bytes()), 0u);
    // The "#hash" line starts with '#' and reads as a comment: the file's own rule.
    EXPECT_EQ(entries_of(b), (std::vector<std::pair<std::string, std::string>>{
                                 {"plain", "x = 1 # not a comment"}, {"tab\tkey", "a\tb\nc\\d\re"}}));
    EXPECT_TRUE(b.loaded);
    EXPECT_FALSE(b.dirty);
}

TEST(Store, ParseSkipsUnreadableLinesAndKeepsFirstPlaces) {
    struct Case {
        const char* what;
        std::string text;
        size_t unreadable;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"escape outside the four", "# QUarn store 1\na\\qb\tv\nok\t1\n", 1, {{"ok", "1"}}},
        {"key ending in one backslash", "k\\\tv\nok\t1\n", 1, {{"ok", "1"}}},
        {"value ending in one backslash", "k\tv\\\n", 1, {}},
        {"no TAB", "just text\n\n# comment\nok\t1", 1, {{"ok", "1"}}},
        {"empty key", "\tvalue\n\\t\tv\n", 1, {{"\t", "v"}}},
        {"empty value allowed, split at the first TAB", "k\t\nm\ta\tb\n", 0, {{"k", ""}, {"m", "a\tb"}}},
        {"same key twice", "a\t1\nb\t2\na\t3\n", 0, {{"a", "3"}, {"b", "2"}}},
        {"CR LF line ends", "# QUarn store 1\r\na\t1\r\nb\tx\\r\r\n", 0, {{"a", "1"}, {"b", "x\r"}}},
        {"invalid UTF-8 replaced", "k\t\xff\n", 0, {{"k", "\xef\xbf\xbd"}}},
    };
    for (const Case& c : cases) {
        Store store;
        store_insert(store, "stale", "gone");
        size_t n = store_parse(store, st(c.text).bytes());
        EXPECT_EQ(n, c.unreadable) << c.what;
        EXPECT_EQ(entries_of(store), c.want) << c.what;
    }
}

TEST_F(StoreFiles, LoadMissingFileAndGarbage) {
    store_load(store, game);
    EXPECT_TRUE(store.loaded);
    EXPECT_TRUE(store.entries.is_empty());
    EXPECT_TRUE(log_messages().empty()) << "a missing file is an empty store, without a message";

    Store other;
    other.folder = String("demo");
    plant("# QUarn store 1\nnav\tmain/guns\nbroken\nbad\\x\tv\nkey\tF7\n");
    EXPECT_EQ(store_get_in(other, game, "key").value_or(String("?")), "F7");
    EXPECT_EQ(log_messages(), std::vector<std::string>{"store: 2 unreadable line(s) in store.txt ignored"});
    // Loaded once: later calls do not read the file again.
    std::filesystem::remove(file());
    EXPECT_EQ(store_keys_in(other, game).len(), 2u);
    EXPECT_EQ(log_messages().size(), 1u);
    EXPECT_FALSE(other.dirty);
}

TEST_F(StoreFiles, FlushOneSecondAfterTheLastChangeCreatingTheFolder) {
    EXPECT_TRUE(store_flush_due(store, 500)) << "the first store phase loads the store";
    store_flush(store, game, 500);  // loads the (missing) store, nothing to write
    EXPECT_FALSE(store_flush_due(store, 600));
    ASSERT_TRUE(store_set_in(store, game, "a", "1", 1000).is_ok());
    ASSERT_TRUE(store_set_in(store, game, "gone", "x", 1200).is_ok());
    store_remove_in(store, game, "gone", 1500);
    for (uint64_t now : {1000u, 1999u, 2200u, 2499u}) store_flush(store, game, now);
    EXPECT_FALSE(std::filesystem::exists(file())) << "a change moves the flush a second on";
    EXPECT_EQ(g_writes, 0);
    EXPECT_FALSE(store_flush_due(store, 2499));
    EXPECT_TRUE(store_flush_due(store, 2500));
    store_flush(store, game, 2500);
    EXPECT_FALSE(store_flush_due(store, 2600));
    EXPECT_EQ(test_host::read_all(file()), "# QUarn store 1\na\t1\n");
    EXPECT_EQ(g_writes, 1);
    EXPECT_FALSE(store.dirty);
    // Removing an absent key changes nothing and writes nothing.
    store_remove_in(store, game, "never", 3000);
    EXPECT_FALSE(store.dirty);
    store_flush(store, game, 9000);
    EXPECT_EQ(g_writes, 1);
    // A change stamped in the future counts as no time passed.
    ASSERT_TRUE(store_set_in(store, game, "b", "2", 20000).is_ok());
    store_flush(store, game, 10000);
    EXPECT_EQ(g_writes, 1);
    store_flush(store, game, 21000);
    EXPECT_EQ(test_host::read_all(file()), "# QUarn store 1\na\t1\nb\t2\n");
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(StoreFiles, EmptyKeyIsRefusedAndWritesNothing) {
    Res<> r = store_set_in(store, game, "", "v", 1000);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(s(error_text(r.error())), "invalid argument: an empty store key");
    // A key the reader would take for a comment line is refused too, instead of vanishing on reload.
    Res<> hash = store_set_in(store, game, "#note", "v", 1000);
    ASSERT_TRUE(hash.is_err());
    EXPECT_EQ(s(error_text(hash.error())), "invalid argument: a store key starting with #");
    EXPECT_FALSE(store.dirty);
    store_flush(store, game, 5000);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(StoreFiles, FailedWriteIsLoggedAndTriedOnlyAfterTheNextChange) {
    std::filesystem::remove_all(dir + "mods");  // `mods` itself is never created here
    ASSERT_TRUE(store_set_in(store, game, "k", "v", 0).is_ok());
    store_flush(store, game, 1000);
    store_flush(store, game, 3000);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"store: file error: can't create the mod's folder"});
    EXPECT_FALSE(store.dirty);
    EXPECT_EQ(store_get_in(store, game, "k").value_or(String("?")), "v") << "the entries stay in memory";
    std::filesystem::create_directories(dir + "mods");
    ASSERT_TRUE(store_set_in(store, game, "k2", "v2", 4000).is_ok());
    store_flush(store, game, 5000);
    EXPECT_EQ(test_host::read_all(file()), "# QUarn store 1\nk\tv\nk2\tv2\n");
}

TEST(StoreAccess, OperationsThroughTheContextReleaseTheBorrow) {
    test_host::install();
    RuntimeCell* cell = create<RuntimeCell>();
    cell->rt.store.loaded = true;  // no file behind this store
    HandlerCtx ctx{&cell->borrow, 7000};
    StoreAccess store = store_access(ctx);
    store.set("b", "1");
    store.set("a", "2");
    store.set("", "refused");
    store.set("b", "3");  // keeps its place
    EXPECT_EQ(cell->borrow, 0);
    Vec<String> keys = store.keys();
    ASSERT_EQ(keys.len(), 2u);
    EXPECT_EQ(keys[0], "b");
    EXPECT_EQ(keys[1], "a");
    EXPECT_EQ(store.get("b").value_or(String("?")), "3");
    EXPECT_TRUE(store.get("zz").is_none());
    EXPECT_TRUE(cell->rt.store.dirty);
    EXPECT_EQ(cell->rt.store.last_change, 7000u);
    HandlerCtx later{&cell->borrow, 7400};
    store_remove(later, "b");
    EXPECT_EQ(cell->rt.store.last_change, 7400u);
    EXPECT_EQ(store_keys(later).len(), 1u);
    EXPECT_EQ(s(error_text(store_set(later, "", "x").error())), "invalid argument: an empty store key");
    EXPECT_EQ(cell->borrow, 0);
    destroy(cell);
}
