/*
 * Checks three pure parts of the phone app support: which app ids are accepted, what the file
 * describing the active app contains, and which keys and pad buttons reach the app. Each test
 * compares results with fixed tables or whole strings, so a change to the file's wording, line
 * order or key codes shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarn-rt/keys.h"
#include "quarn/phone.h"
#include "support/test_host.h"

namespace {

std::string s(const base::String& x) { return std::string(x.data(), x.len()); }

// Separators, a colon, control characters and the names "." and ".." are refused, as is an empty
// id. A dot inside a name and non-ASCII letters are fine, so "my-app.v2" passes while "../x" does
// not.
TEST(PhoneApp, IdsThatCannotNameAFolderAreRefused) {
    test_host::install();
    struct Case {
        const char* id;
        bool ok;
    } cases[] = {
        {"notes", true},   {"my-app.v2", true}, {"caf\xC3\xA9", true}, {"", false},     {".", false},
        {"..", false},     {"../x", false},     {"a\\b", false},       {"a/b", false},  {"C:x", false},
        {"a\nb", false},   {"a\tb", false},
    };
    for (const Case& c : cases) EXPECT_EQ(quarn::phone_app_id_valid(c.id), c.ok) << c.id;
}

TEST(PhoneApp, ActivePhoneFileEscapesEveryString) {
    test_host::install();
    quarn::PhoneAppDescription info;
    info.id = base::String("notes");
    info.title = base::String("Say \"hi\"\r\nC:\\dir\x01");
    info.width = 512;
    info.height = 1024;
    EXPECT_EQ(s(quarn::active_phone_toml(info, "cef", base::Str("surfaces/apps/notes"), {})),
              "# Managed by QUarn phone surface runtime. Read by quarn-play to launch the surface host.\n"
              "id = \"notes\"\n"
              "title = \"Say \\\"hi\\\"\\nC:\\\\dir\\u0001\"\n"
              "producer = \"cef\"\n"
              "region = \"phone_surface.shm\"\n"
              "width = 512\n"
              "height = 1024\n"
              "app_dir = \"surfaces/apps/notes\"\n");
    // An empty app folder leaves out the app_dir line and the address takes its place as url, with
    // its quotes escaped as well.
    EXPECT_EQ(s(quarn::active_phone_toml(info, "web", {}, base::Str("https://example.org/a?b=\"c\""))),
              "# Managed by QUarn phone surface runtime. Read by quarn-play to launch the surface host.\n"
              "id = \"notes\"\n"
              "title = \"Say \\\"hi\\\"\\nC:\\\\dir\\u0001\"\n"
              "producer = \"web\"\n"
              "region = \"phone_surface.shm\"\n"
              "width = 512\n"
              "height = 1024\n"
              "url = \"https://example.org/a?b=\\\"c\\\"\"\n");
}

// A numpad key shares the code of its arrow, and Numpad5 that of Enter. RB sends the same code as
// E, 7, and LB the same as Q, 8.
TEST(PhoneApp, OnlyTheNavigationKeysAndButtonsAreForwarded) {
    test_host::install();
    struct Case {
        const char* key;
        int code;  // -1: not forwarded
    } keys[] = {{"Up", 0},       {"Numpad8", 0}, {"Down", 1}, {"Numpad2", 1}, {"Left", 2},   {"Numpad4", 2},
                {"Right", 3},    {"Numpad6", 3}, {"Enter", 4}, {"Numpad5", 4}, {"E", 7},     {"Q", 8},
                {"Tab", -1},     {"W", -1},      {"Escape", -1}};
    for (const Case& c : keys) {
        base::Option<base::u8> k = quarn_rt::key_by_name(c.key);
        // The key name itself must be known even for keys that are not forwarded; otherwise -1
        // could come from a misspelt name instead of a refusal.
        ASSERT_TRUE(k) << c.key;
        base::Option<base::u32> code = quarn::phone_key_code(*k);
        EXPECT_EQ(code ? int(*code) : -1, c.code) << c.key;
    }
    // Pad buttons in their index order: Up, Down, Left, Right, A, B, X, Y, LB, RB.
    int pad[] = {0, 1, 2, 3, 4, -1, -1, -1, 8, 7};
    for (base::u8 b = 0; b < 10; b++) {
        base::Option<base::u32> code = quarn::phone_pad_code(b);
        EXPECT_EQ(code ? int(*code) : -1, pad[b]) << int(b);
    }
}

}  // namespace
