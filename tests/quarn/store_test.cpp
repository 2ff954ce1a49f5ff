/*
 * Checks a small key and value store kept as a text file, from escaping and parsing up to delayed
 * writes and failures. The fixture registers fake Windows file functions that act on a temporary
 * folder, so the store's own path handling runs against real files. Time is passed in as plain
 * milliseconds, which lets the tests step through the one-second waits without sleeping. The usual
 * path is load on first use, change in memory, then a flush that writes a temporary file and moves
 * it over the store; g_writes counts those moves.
 */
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

// Gives the fakes the Windows x64 calling convention. Without it they would look for their
// arguments in other registers than the ones a Windows-style caller fills.
#define MS __attribute__((ms_abi))

using test_host::narrow;

int g_writes = 0;  // moves of a finished temporary file over the store

// Reports a path as missing on any stat failure, with the value Windows uses for invalid
// attributes. Otherwise it tells only folders from files, by 0x10 and 0x80.
MS uint32_t fake_get_file_attributes(const uint16_t* p) {
    struct stat st;
    if (stat(narrow(p).c_str(), &st) != 0) return 0xFFFFFFFF;
    return S_ISDIR(st.st_mode) ? 0x10 : 0x80;
}
// Makes one level only and returns zero if the folder already exists, as mkdir fails then. A
// missing parent therefore has to be made by an earlier call.
MS int32_t fake_create_directory(const uint16_t* p, void*) { return mkdir(narrow(p).c_str(), 0755) == 0; }
MS int32_t fake_move_file_ex(const uint16_t* from, const uint16_t* to, uint32_t) {
    // Counted before the rename, so a move that fails is counted too.
    g_writes++;
    // rename replaces an existing target, which is why the flags argument can be ignored here.
    return std::rename(narrow(from).c_str(), narrow(to).c_str()) == 0;
}
MS int32_t fake_delete_file(const uint16_t* p) { return unlink(narrow(p).c_str()) == 0; }

using test_host::log_messages;

std::string s(const String& x) { return std::string(x.data(), x.len()); }
// Only points into x, so the string must outlive the result. The length is passed along, which
// keeps zero bytes and invalid UTF-8 intact.
Str st(const std::string& x) { return Str(x.data(), x.size()); }

// Copies the entries in stored order, so comparing the result checks their places as well as their
// contents.
std::vector<std::pair<std::string, std::string>> entries_of(const Store& store) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const StoreEntry& e : store.entries) out.push_back({s(e.key), s(e.value)});
    return out;
}

// A game folder with `mods` in it and the file functions as game imports.
class StoreFiles : public ::testing::Test {
protected:
    // Leaves `mods` in place but not the store's own folder, and names that folder without loading
    // anything. Each test therefore starts with an unloaded store that has no file, unless it
    // plants one.
    void SetUp() override {
        test_host::install();
        fake_windows::forget_all();
        g_writes = 0;
        g.activate();
        g.set("GetFileAttributesW", (void*)&fake_get_file_attributes);
        g.set("CreateDirectoryW", (void*)&fake_create_directory);
        g.set("MoveFileExW", (void*)&fake_move_file_ex);
        g.set("DeleteFileW", (void*)&fake_delete_file);
        // The folder is named after the running test, so tests do not meet in the same files. The
        // slash at the end matters because paths are built by plain concatenation.
        dir = test_host::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
        std::filesystem::create_directories(dir + "mods");
        game = WString::from_utf8(st(dir));
        store.folder = String("demo");
    }
    void TearDown() override { fake_windows::forget_all(); }
    std::string file() const { return dir + "mods/demo/store.txt"; }
    // Writes the file behind the store's back, replacing what was there. Binary mode keeps line
    // ends and odd bytes exactly as given, and the stream is closed at the end of the statement,
    // so the text is on disk when this returns.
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
    // store_insert takes this key without complaint, unlike store_set_in, which refuses a leading
    // '#'.
    store_insert(a, "#hash", "");
    String text = store_text(a);
    EXPECT_EQ(s(text), "# QUarn store 1\n"
                       "plain\tx = 1 # not a comment\n"
                       "tab\\tkey\ta\\tb\\nc\\\\d\\re\n"
                       "#hash\t\n");
    Store b;
    // The result is the number of unreadable lines. A comment is not one of them, so the lost
    // "#hash" entry still gives 0.
    EXPECT_EQ(store_parse(b, text.bytes()), 0u);
    // The "#hash" line starts with '#' and reads as a comment: the file's own rule.
    EXPECT_EQ(entries_of(b), (std::vector<std::pair<std::string, std::string>>{
                                 {"plain", "x = 1 # not a comment"}, {"tab\tkey", "a\tb\nc\\d\re"}}));
    EXPECT_TRUE(b.loaded);
    // Reading is not a change: a store just parsed has nothing to write.
    EXPECT_FALSE(b.dirty);
}

TEST(Store, ParseSkipsUnreadableLinesAndKeepsFirstPlaces) {
    // Each case gives a text, the number of lines that cannot be read and the entries that remain.
    // For a repeated key the last value wins at the first place: a, b, a gives a = 3 before b = 2.
    // With CR LF line ends only the raw CR before the LF is removed, while an escaped one stays in
    // the value.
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
        // Read lossily it would be written back altered: the line is kept instead.
        {"invalid UTF-8 is unreadable", "k\t\xff\nok\t1\n", 1, {{"ok", "1"}}},
        {"UTF-8 byte-order mark skipped", "\xef\xbb\xbf# QUarn store 1\na\t1\n", 0, {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        Store store;
        // An entry from before the parse must be gone afterwards: parsing replaces the contents
        // and does not add to them.
        store_insert(store, "stale", "gone");
        size_t n = store_parse(store, st(c.text).bytes());
        EXPECT_EQ(n, c.unreadable) << c.what;
        EXPECT_EQ(entries_of(store), c.want) << c.what;
    }
}

TEST_F(StoreFiles, LoadMissingFileAndGarbage) {
    store_load(store, game, 0);
    EXPECT_TRUE(store.loaded);
    EXPECT_TRUE(store.entries.is_empty());
    EXPECT_TRUE(log_messages().empty()) << "a missing file is an empty store, without a message";

    Store other;
    other.folder = String("demo");
    plant("# QUarn store 1\nnav\tmain/guns\nbroken\nbad\\x\tv\nkey\tF7\n");
    // The first access loads the file. "broken" has no TAB and "bad\x" has an unknown escape,
    // which makes the two lines reported below; nav and key remain.
    EXPECT_EQ(store_get_in(other, game, "key", 0).value_or(String("?")), "F7");
    EXPECT_EQ(log_messages(), std::vector<std::string>{"store: 2 unreadable line(s) in store.txt ignored"});
    // Loaded once: later calls do not read the file again.
    std::filesystem::remove(file());
    EXPECT_EQ(store_keys_in(other, game, 0).len(), 2u);
    EXPECT_EQ(log_messages().size(), 1u);
    EXPECT_FALSE(other.dirty);
}

TEST_F(StoreFiles, FlushOneSecondAfterTheLastChangeCreatingTheFolder) {
    EXPECT_TRUE(store_flush_due(store, 500)) << "the first store phase loads the store";
    // At this point the flush acts as the load, which is why an unloaded store counts as due even
    // though it is not dirty.
    store_flush(store, game, 500);  // loads the (missing) store, nothing to write
    EXPECT_FALSE(store_flush_due(store, 600));
    ASSERT_TRUE(store_set_in(store, game, "a", "1", 1000).is_ok());
    ASSERT_TRUE(store_set_in(store, game, "gone", "x", 1200).is_ok());
    store_remove_in(store, game, "gone", 1500);
    // The last change was at 1500, so the write is due at 2500. 2200 would have been late enough
    // for the change at 1200, and 2499 is one short.
    for (uint64_t now : {1000u, 1999u, 2200u, 2499u}) store_flush(store, game, now);
    EXPECT_FALSE(std::filesystem::exists(file())) << "a change moves the flush a second on";
    EXPECT_EQ(g_writes, 0);
    EXPECT_FALSE(store_flush_due(store, 2499));
    EXPECT_TRUE(store_flush_due(store, 2500));
    store_flush(store, game, 2500);
    EXPECT_FALSE(store_flush_due(store, 2600));
    // "gone" was set and removed before the flush, so it never reaches the file.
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
    // Now lies 10000 before the change. A plain unsigned subtraction would wrap to a huge age and
    // write at once, so the time passed has to be taken as zero.
    store_flush(store, game, 10000);
    EXPECT_EQ(g_writes, 1);
    store_flush(store, game, 21000);
    EXPECT_EQ(test_host::read_all(file()), "# QUarn store 1\na\t1\nb\t2\n");
    EXPECT_TRUE(log_messages().empty());
}

// Only what changes an entry marks the store and gets written: setting the value a key already
// holds is no change, so a caller that sets the same text again and again never rewrites the file.
TEST_F(StoreFiles, OnlyARealChangeMarksTheStoreAndIsWritten) {
    const std::string text = "# QUarn store 1\na\t1\nempty\t\n";
    struct Case {
        const char* what;
        bool remove;
        const char* key;
        const char* value;
        bool changes;
        const char* file_after;  // what the file holds once a flush is due
    } cases[] = {
        {"the same value", false, "a", "1", false, "# QUarn store 1\na\t1\nempty\t\n"},
        {"the same empty value", false, "empty", "", false, "# QUarn store 1\na\t1\nempty\t\n"},
        {"another value", false, "a", "2", true, "# QUarn store 1\na\t2\nempty\t\n"},
        {"a value for an empty entry", false, "empty", "x", true, "# QUarn store 1\na\t1\nempty\tx\n"},
        {"a new key", false, "b", "1", true, "# QUarn store 1\na\t1\nempty\t\nb\t1\n"},
        {"a key removed", true, "a", nullptr, true, "# QUarn store 1\nempty\t\n"},
        {"an absent key removed", true, "never", nullptr, false, "# QUarn store 1\na\t1\nempty\t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case may have rewritten the file, so each one starts from the same text
        // with a new store. Inside the loop `st` is that store and hides the helper function of
        // the same name.
        plant(text);
        g_writes = 0;
        Store st;
        st.folder = String("demo");
        store_load(st, game, 0);
        // Only the difference is checked, so the test does not depend on where the counter starts.
        u64 before = st.changes;
        if (c.remove) store_remove_in(st, game, c.key, 1000);
        else ASSERT_TRUE(store_set_in(st, game, c.key, c.value, 1000).is_ok());
        EXPECT_EQ(st.dirty, c.changes);
        EXPECT_EQ(st.changes != before, c.changes) << "the change count moves only with a change";
        EXPECT_EQ(store_flush_due(st, 2000), c.changes);
        store_flush(st, game, 2000);
        // Comes after the regular flush and must find nothing left to do: a second write would
        // make the count 2.
        store_flush_now(st, game, 9000);
        EXPECT_EQ(g_writes, c.changes ? 1 : 0);
        EXPECT_EQ(test_host::read_all(file()), c.file_after);
    }
    // The same value again while a change waits: the write stays a second after the real change.
    Store st;
    st.folder = String("demo");
    // The last case left a = 1 in the file, so 5 is a real change here and the second call is a
    // repeat of it.
    ASSERT_TRUE(store_set_in(st, game, "a", "5", 1000).is_ok());
    ASSERT_TRUE(store_set_in(st, game, "a", "5", 1800).is_ok());
    EXPECT_EQ(st.last_change, 1000u);
    EXPECT_TRUE(store_flush_due(st, 2000));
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
    // The flush comes long after the refused calls, so a change that had slipped in would have
    // been written by now.
    store_flush(store, game, 5000);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(StoreFiles, FailedWriteKeepsTheChangesAndIsTriedAgainASecondLater) {
    // Both levels are missing now, and one call of the fake creates a single folder, so the write
    // has to make `mods` first and the store's folder second.
    std::filesystem::remove_all(dir + "mods");  // the store makes `mods` and its own folder
    ASSERT_TRUE(store_set_in(store, game, "k", "v", 0).is_ok());
    // From here the tries at 1000, 2000 and 3000 fail, and each failure starts a new one-second
    // wait.
    test_host::set_write_fails(true);
    store_flush(store, game, 1000);
    EXPECT_TRUE(store.dirty) << "a failed write keeps the mark";
    store_flush(store, game, 1500);  // not yet a second after the failure
    store_flush(store, game, 2000);
    store_flush(store, game, 3000);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"store: file error: can't write the file"})
        << "logged once while the writes keep failing";
    EXPECT_EQ(store_get_in(store, game, "k", 3000).value_or(String("?")), "v") << "the entries stay in memory";
    test_host::set_write_fails(false);
    // Writing works again, yet nothing happens: the wait counts from the failed try at 3000, not
    // from the change at 0, so the next try is at 4000.
    store_flush(store, game, 3500);
    EXPECT_TRUE(store.dirty) << "a second after the last failed try";
    store_flush(store, game, 4000);
    EXPECT_EQ(test_host::read_all(file()), "# QUarn store 1\nk\tv\n");
    EXPECT_FALSE(store.dirty);
    // The text goes to this side file first, and the move that completes the write takes it away.
    EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
    // A later failure is logged again.
    ASSERT_TRUE(store_set_in(store, game, "k2", "v2", 5000).is_ok());
    // The successful write in between ends the silence, so this failure gives a second message.
    test_host::set_write_fails(true);
    store_flush(store, game, 6000);
    EXPECT_EQ(log_messages().size(), 2u);
}

TEST_F(StoreFiles, FolderThatCannotBeMadeIsAFailedWrite) {
    std::filesystem::remove_all(dir + "mods");
    // With a plain file named `mods`, neither that folder nor one below it can be created. The
    // failure is handled like a failed write: one message, and the change stays pending.
    std::ofstream(dir + "mods") << "a file where the folder belongs";
    ASSERT_TRUE(store_set_in(store, game, "k", "v", 0).is_ok());
    store_flush(store, game, 1000);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"store: file error: can't create the mod's folder"});
    EXPECT_TRUE(store.dirty);
}

TEST_F(StoreFiles, UnloadWritesADirtyStoreAtOnce) {
    ASSERT_TRUE(store_set_in(store, game, "k", "v", 1000).is_ok());
    // Only 1 ms after the change, when a regular flush would still wait: store_flush_now skips the
    // delay but keeps the check for a dirty store.
    store_flush_now(store, game, 1001);
    EXPECT_EQ(test_host::read_all(file()), "# QUarn store 1\nk\tv\n");
    EXPECT_FALSE(store.dirty);
    store_flush_now(store, game, 1002);  // clean: nothing written
    EXPECT_EQ(g_writes, 1);
}

// Lines that are not entries are written back as they stood, with every change after them.
TEST_F(StoreFiles, LinesItCannotUseSurviveARewrite) {
    const std::string text = "\xef\xbb\xbf# QUarn store 1\n# bindings by hand\nno tab here\r\nk\t\xff\xfe\n"
                             "bad\\q\tv\n\na\t1\n";
    plant(text);
    // Setting a key loads the planted file first, so its lines are known before the rewrite.
    ASSERT_TRUE(store_set_in(store, game, "b", "2", 0).is_ok());
    store_flush(store, game, 1000);
    // Kept lines come first, in their old order and with their raw bytes, even the CR; the entries
    // follow. The byte-order mark and the blank line are not written back.
    EXPECT_EQ(test_host::read_all(file()),
              "# QUarn store 1\n# bindings by hand\nno tab here\r\nk\t\xff\xfe\nbad\\q\tv\na\t1\nb\t2\n");
    EXPECT_EQ(log_messages(), std::vector<std::string>{"store: 3 unreadable line(s) in store.txt ignored"});
    // Read again, the same lines are kept and the entries are the same.
    Store again;
    again.folder = String("demo");
    EXPECT_EQ(store_keys_in(again, game, 0).len(), 2u);
    // Loading and writing again gives the same bytes, so repeated rewrites neither move nor double
    // the kept lines.
    EXPECT_EQ(s(store_text(again)), test_host::read_all(file()));
}

TEST_F(StoreFiles, SetRefusesTextThatIsNotUtf8) {
    // The byte 0xC3 opens a two-byte sequence and nothing follows it.
    Res<> key = store_set_in(store, game, "k\xc3", "v", 0);
    ASSERT_TRUE(key.is_err());
    EXPECT_EQ(s(error_text(key.error())), "invalid argument: a store key that is not UTF-8 text");
    Res<> value = store_set_in(store, game, "k", "\xed\xa0\x80", 0);  // an encoded surrogate
    ASSERT_TRUE(value.is_err());
    EXPECT_EQ(s(error_text(value.error())), "invalid argument: a store value that is not UTF-8 text");
    EXPECT_FALSE(store.dirty);
    EXPECT_TRUE(store.entries.is_empty());
}

// A file that is there but cannot be read whole is never written over: the store stays
// unloaded, refuses changes, says so once, and reads the file again a second later.
TEST_F(StoreFiles, FileThatCannotBeReadIsNeverWrittenOver) {
    const std::string text = "# QUarn store 1\nkeep\tme\n";
    plant(text);
    for (bool open_fails : {true, false}) {
        SCOPED_TRACE(open_fails ? "cannot be opened" : "a read fails");
        // The message log has to start empty on each pass, since each one expects exactly one
        // message.
        test_host::install();
        Store st;
        st.folder = String("demo");
        (open_fails ? test_host::set_open_fails : test_host::set_read_fails)(true);
        EXPECT_TRUE(store_flush_due(st, 0));
        store_flush(st, game, 0);
        EXPECT_FALSE(st.loaded);
        EXPECT_FALSE(store_flush_due(st, 999)) << "not tried again before a second has passed";
        // Falls inside the wait after the try at 0, so the file is not read again and the caller
        // gets the read error back. The get and the remove that follow find no entry and change
        // nothing.
        Res<> r = store_set_in(st, game, "new", "x", 500);
        ASSERT_TRUE(r.is_err());
        EXPECT_EQ(s(error_text(r.error())), "file error: can't read the file");
        EXPECT_TRUE(store_get_in(st, game, "keep", 600).is_none());
        store_remove_in(st, game, "keep", 700);
        // This is the second try, and it fails without a second message. The call at 1100 must not
        // write, nor push back the next try, which is due at 2000.
        store_flush(st, game, 1000);
        store_flush_now(st, game, 1100);
        EXPECT_FALSE(st.dirty);
        EXPECT_EQ(log_messages(), std::vector<std::string>{
                                      "store: store.txt is there but can't be read; it is read again later; the file is "
                                      "left as it is"});
        (open_fails ? test_host::set_open_fails : test_host::set_read_fails)(false);
        EXPECT_TRUE(store_flush_due(st, 2000));
        store_flush(st, game, 2000);
        EXPECT_TRUE(st.loaded);
        // The remove at 700 has left no trace: it was made on a store that was not loaded, and the
        // entry is still there once the file can be read.
        EXPECT_EQ(store_get_in(st, game, "keep", 2000).value_or(String("?")), "me");
        EXPECT_EQ(test_host::read_all(file()), text);
    }
}

TEST_F(StoreFiles, FileItCanNeverUseIsLeftAlone) {
    struct Case {
        const char* what;
        // A std::string and not a plain pointer because the UTF-16 text contains zero bytes; it is
        // built with its length of 18. The large text is 16 bytes over the limit, the length of
        // its first line.
        std::string text;
        const char* message;
    } cases[] = {
        {"over the limit", "# QUarn store 1\n" + std::string(16 * 1024 * 1024, 'x'),
         "store: store.txt is larger than 16 MiB and is not used; the file is left as it is"},
        {"saved as UTF-16", std::string("\xff\xfe#\0 \0Q\0\n\0k\0\t\0v\0\n\0", 18),
         "store: store.txt is not UTF-8 text and is not used; the file is left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_host::install();
        plant(c.text);
        Store st;
        st.folder = String("demo");
        store_flush(st, game, 0);
        EXPECT_FALSE(st.loaded);
        EXPECT_TRUE(store_set_in(st, game, "k", "v", 0).is_err());
        // Unlike a failed read, this verdict is final: even 100 seconds later the store does not
        // ask for another try.
        EXPECT_FALSE(store_flush_due(st, 100000)) << "not read again";
        store_flush_now(st, game, 100000);
        EXPECT_EQ(log_messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(test_host::read_all(file()), c.text);
    }
}

TEST(Store, ManyEntriesLoadWithTheirFirstPlaces) {
    std::string text = "# QUarn store 1\n";
    const int n = 100000;
    for (int i = 0; i < n; i++) text += "key" + std::to_string(i) + "\tv" + std::to_string(i) + "\n";
    // Repeats every thousandth key at the end of the text. The repeats must change the values but
    // add no entries and move none, so the count stays at n and key0 is still first.
    for (int i = 0; i < n; i += 1000) text += "key" + std::to_string(i) + "\tagain\n";
    Store store;
    EXPECT_EQ(store_parse(store, st(text).bytes()), 0u);
    ASSERT_EQ(store.entries.len(), size_t(n));
    for (int i = 0; i < n; i += 997) {
        EXPECT_EQ(s(store.entries[i].key), "key" + std::to_string(i));
        EXPECT_EQ(s(store.entries[i].value), i % 1000 == 0 ? "again" : "v" + std::to_string(i));
    }
}

TEST(StoreAccess, OperationsThroughTheContextReleaseTheBorrow) {
    test_host::install();
    RuntimeCell* cell = create<RuntimeCell>();
    // Setting the mark by hand keeps the calls below from looking for a file.
    cell->rt.store.loaded = true;  // no file behind this store
    // The context gets only the address of the cell's borrow count and a time, yet the changes
    // below show up in cell->rt.store. The cell must therefore outlive both contexts.
    HandlerCtx ctx{&cell->borrow, 7000};
    StoreAccess store = store_access(ctx);
    store.set("b", "1");
    store.set("a", "2");
    // The result is dropped here, so the refusal shows only in the key count of 2 below.
    store.set("", "refused");
    store.set("b", "3");  // keeps its place
    // Each call has to give back its borrow, on the refused path too; one left behind would keep
    // this above zero.
    EXPECT_EQ(cell->borrow, 0);
    Vec<String> keys = store.keys();
    ASSERT_EQ(keys.len(), 2u);
    EXPECT_EQ(keys[0], "b");
    EXPECT_EQ(keys[1], "a");
    EXPECT_EQ(store.get("b").value_or(String("?")), "3");
    EXPECT_TRUE(store.get("zz").is_none());
    EXPECT_TRUE(cell->rt.store.dirty);
    EXPECT_EQ(cell->rt.store.last_change, 7000u);
    // Same cell with a later time: the time of a change comes from the context through which it is
    // made.
    HandlerCtx later{&cell->borrow, 7400};
    store_remove(later, "b");
    EXPECT_EQ(cell->rt.store.last_change, 7400u);
    EXPECT_EQ(store_keys(later).len(), 1u);
    EXPECT_EQ(s(error_text(store_set(later, "", "x").error())), "invalid argument: an empty store key");
    EXPECT_EQ(cell->borrow, 0);
    // Pairs with create above.
    destroy(cell);
}
