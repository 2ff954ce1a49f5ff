#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brennik/mappings_store.h"
#include "quarn-rt/files.h"
#include "quarn-rt/host.h"
#include "support/test_host.h"

using namespace base;
using namespace brennik;

namespace {

std::string s(const String& x) { return std::string(x.data(), x.len()); }

// The test host's game folder is "C:\game\", which natively is the relative folder C:/game under
// the current directory: each test runs in a fresh folder of its own.
class WeaponModelsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::install();
        // No game: the file functions the game imports are unavailable, whatever earlier tests set.
        QUARN_LINK.game_base = 0;
        QUARN_LINK.game_timestamp = 0;
        QUARN_GAME_TABLE = nullptr;
        quarn_rt::statics().game_table = nullptr;
        quarn_rt::files_forget_functions();
        old_cwd_ = std::filesystem::current_path();
        dir_ = test_host::temp_dir("weapon_models_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::current_path(dir_);
        std::filesystem::create_directories("C:/game/mods");
    }
    void TearDown() override {
        test_host::set_write_fails(false);
        std::filesystem::current_path(old_cwd_);
    }
    static std::string file() { return test_host::read_all("C:/game/mods/weapon_models.toml"); }
    static void write(const std::string& text) {
        std::ofstream("C:/game/mods/weapon_models.toml", std::ios::binary) << text;
    }
    static bool logged(const std::string& line) {
        for (const std::string& l : test_host::debug_lines())
            if (l.find(line) != std::string::npos) return true;
        return false;
    }

    std::filesystem::path old_cwd_;
    std::string dir_;
};

}  // namespace

TEST_F(WeaponModelsFileTest, MissingFileGetsTheTemplate) {
    ModState st;
    st.status.set("h32:00000001", ReplacementStatus::wait_not_found());
    st.skip_list.push(SkipEntry{0x1000, 1});
    load_weapon_models(st);
    EXPECT_EQ(file(), s(String(DEFAULT_WEAPON_MODELS_TEXT)));
    EXPECT_TRUE(logged("brennik: created default mods\\weapon_models.toml"));
    EXPECT_TRUE(logged("brennik: loaded config (enabled=true, mappings=0, stores_readable=0)"));
    EXPECT_TRUE(st.enabled);
    EXPECT_TRUE(st.mappings.is_empty());
    EXPECT_EQ(st.config_generation, 2u);
    EXPECT_TRUE(st.status.is_empty());
    EXPECT_TRUE(st.skip_list.is_empty());
}

TEST_F(WeaponModelsFileTest, ExistingFileMergedWithSettings) {
    write("enabled = false\n[[replace]]\nmodel = \"w_at_pi_supp\"\nglb = \"s.glb\"\n[[replace]]\nhash = 0x10\nglb = a.glb\n");
    ModState st;
    st.settings_mappings.push(*parse_mapping_line("0x10|settings.glb"));  // the file wins
    st.settings_mappings.push(*parse_mapping_line("0x20|only_settings.glb"));
    st.status_logged.set("h32:00000010", String("x"));
    load_weapon_models(st);
    EXPECT_FALSE(st.enabled);
    ASSERT_EQ(st.mappings.len(), 3u);
    EXPECT_EQ(s(st.mappings[0].glb), "s.glb");
    EXPECT_EQ(s(st.mappings[1].glb), "a.glb");
    EXPECT_EQ(s(st.mappings[2].glb), "only_settings.glb");
    // Key sets computed (natively from joaat_lower alone).
    EXPECT_EQ(st.mappings[0].target.keys.len(), 3u);
    EXPECT_TRUE(st.status_logged.is_empty());
    EXPECT_TRUE(logged("brennik: loaded config (enabled=false, mappings=3, stores_readable=0)"));
    EXPECT_FALSE(logged("created default"));

    // The mod.enabled override wins over the file on every load.
    st.enabled_setting = true;
    load_weapon_models(st);
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ(st.config_generation, 3u);
}

TEST_F(WeaponModelsFileTest, SaveThenLoadKeepsTheMappings) {
    ModState st;
    st.settings_mappings.push(*parse_mapping_line("0x30|from_settings.glb|2|||yes"));
    load_weapon_models(st);  // creates the template, takes the settings' mapping
    ASSERT_EQ(st.mappings.len(), 1u);
    st.mappings[0].label = "with \"quotes\"";
    ASSERT_TRUE(save_weapon_models(st));
    EXPECT_TRUE(logged("brennik: save weapon_models.toml (1 mappings) -> ok=true"));
    EXPECT_EQ(file(), s(weapon_models_text(true, st.mappings.span())));

    // From now on the mapping comes from the file (the settings' copy is left out).
    ModState again;
    again.settings_mappings.push(*parse_mapping_line("0x30|other.glb"));
    load_weapon_models(again);
    ASSERT_EQ(again.mappings.len(), 1u);
    EXPECT_TRUE(again.mappings[0] == st.mappings[0]);

    test_host::set_write_fails(true);
    EXPECT_FALSE(save_weapon_models(st));
    EXPECT_TRUE(logged("brennik: save weapon_models.toml (1 mappings) -> ok=false"));
}

namespace {

// Mended: a file past the 512 KiB read limit lost its tail on the next save, and a UTF-16 file
// read as nothing and was then saved over with nothing. Both are logged and kept as they are.
TEST_F(WeaponModelsFileTest, FileNotReadWholeIsNeverSavedOver) {
    std::string text = "enabled = true\n[[replace]]\nhash = 0x10\nglb = a.glb\n";
    while (text.size() <= WEAPON_MODELS_READ_LIMIT) text += "# a long comment that pads the file past its limit\n";
    text += "[[replace]]\nhash = 0x20\nglb = tail.glb\n";
    write(text);
    ModState st;
    load_weapon_models(st);
    ASSERT_EQ(st.mappings.len(), 1u);  // the tail is past the limit
    EXPECT_TRUE(logged("brennik: mods\\weapon_models.toml is larger than 524288 bytes: only its first 524288 bytes "
                       "were read, and it will not be saved over"));
    EXPECT_FALSE(save_weapon_models(st));
    EXPECT_TRUE(logged("brennik: mods\\weapon_models.toml was not read whole; not saved over"));
    EXPECT_EQ(file(), text);

    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("enabled = true\n")) utf16 += std::string(1, c) + '\0';
    write(utf16);
    ModState st16;
    load_weapon_models(st16);
    EXPECT_TRUE(logged("brennik: mods\\weapon_models.toml is UTF-16 text, which is not read: save it as UTF-8"));
    EXPECT_FALSE(save_weapon_models(st16));
    EXPECT_EQ(file(), utf16);

    // A file read whole is saved again.
    write("enabled = true\n");
    ModState ok;
    load_weapon_models(ok);
    EXPECT_TRUE(save_weapon_models(ok));
}

}  // namespace
