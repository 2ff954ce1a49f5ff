#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "brennik/keys.h"
#include "quarn-rt/host.h"
#include "support/test_host.h"

using namespace base;
using namespace brennik;

namespace {

std::string s(Str x) { return std::string(x.ptr, x.len); }

// Recorded calls of the stand-in sources, and what they answer.
std::vector<std::string> g_calls;
std::map<std::string, u64> g_string_hashes;
u32 g_name_key_limit = 16;  // indexes at or above this answer 0

Option<u64> fake_string_hash(Str name) {
    g_calls.push_back("hash " + s(name));
    auto it = g_string_hashes.find(s(name));
    if (it == g_string_hashes.end()) return None;
    return it->second;
}

Option<u64> fake_name_key(u32 index, Str v) {
    g_calls.push_back("key " + std::to_string(index) + " " + s(v));
    if (s(v) == "unusable") return None;
    if (index >= g_name_key_limit) return u64(0);
    if (index == 1) return u64(joaat_lower(v));          // the same as the joaat: kept once
    return (u64(index + 1) << 40) | (s(v).size() << 8);  // _hi and +hi variants share these
}

const KeySources kFake{fake_string_hash, fake_name_key};

void reset_fakes() {
    g_calls.clear();
    g_string_hashes.clear();
    g_name_key_limit = 16;
}

std::vector<u64> keys_of(const Target& t) { return std::vector<u64>(t.keys.begin(), t.keys.end()); }

}  // namespace

TEST(KeySet, OrderDuplicatesAndZeroes) {
    reset_fakes();
    g_name_key_limit = 3;  // indexes 3..15 answer 0, which is no key
    g_string_hashes = {{"gun", 0x1111}, {"gun_hi", 0}, {"gun+hi", 0x1111}};
    Target t = *parse_target("GUN.ydr");
    compute_key_set(t, kFake);

    EXPECT_EQ(*t.game_hash, 0x1111u);
    std::vector<u64> want = {
        joaat_lower(Str("gun")), 0x1111, (u64(1) << 40) | (3 << 8), (u64(3) << 40) | (3 << 8),
        joaat_lower(Str("gun_hi")), (u64(1) << 40) | (6 << 8), (u64(3) << 40) | (6 << 8),
        joaat_lower(Str("gun+hi")),
    };
    EXPECT_EQ(keys_of(t), want);
    // The game hash first, then per variant: the string hash and all 16 indexes.
    ASSERT_EQ(g_calls.size(), 1u + 3 * 17);
    EXPECT_EQ(g_calls[0], "hash gun");
    EXPECT_EQ(g_calls[1], "hash gun");
    EXPECT_EQ(g_calls[2], "key 0 gun");
    EXPECT_EQ(g_calls[17], "key 15 gun");
    EXPECT_EQ(g_calls[18], "hash gun_hi");

    // A second run keeps the game hash it has and only appends keys it did not hold yet.
    g_string_hashes["gun"] = 0x2222;
    compute_key_set(t, kFake);
    EXPECT_EQ(*t.game_hash, 0x1111u);
    want.push_back(0x2222);
    EXPECT_EQ(keys_of(t), want);
    EXPECT_TRUE(target_matches(t, (u64(3) << 40) | (6 << 8), None));
}

TEST(KeySet, UnusableRoutinesLeaveTheJoaat) {
    reset_fakes();
    Target t = *parse_target("w_pi_pistol");
    compute_key_set(t, KeySources{[](Str) -> Option<u64> { return None; }, [](u32, Str) -> Option<u64> { return None; }});
    EXPECT_FALSE(t.game_hash);
    EXPECT_EQ(keys_of(t), (std::vector<u64>{joaat_lower(Str("w_pi_pistol")), joaat_lower(Str("w_pi_pistol_hi")),
                                            joaat_lower(Str("w_pi_pistol+hi"))}));

    // Once the name-key routine refuses a variant it is not asked for that variant's later indexes.
    reset_fakes();
    Target u = *parse_target("unusable");
    compute_key_set(u, kFake);
    EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), std::string("key 0 unusable")), 1);
    EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), std::string("key 1 unusable")), 0);
    EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), std::string("key 15 unusable_hi")), 1);
}

TEST(KeySet, HashTargetsUntouched) {
    reset_fakes();
    Target t = Target::hash32(0x1234);
    compute_key_set(t, kFake);
    EXPECT_TRUE(t.keys.is_empty());
    EXPECT_TRUE(g_calls.empty());
}

// Natively there is no game: with a valid link but no measured game build the routines are never
// used, and the key set holds the variants' joaat values.
TEST(KeySet, WithoutTheGameOnlyJoaat) {
    test_host::install();
    Target t = *parse_target("w_at_pi_supp");
    compute_key_set(t);
    EXPECT_FALSE(t.game_hash);
    EXPECT_EQ(keys_of(t), (std::vector<u64>{0xC2E47B1E, 0x0D64DAB3, 0x5CDADA17}));
    EXPECT_FALSE(game_string_hash("w_at_pi_supp"));
    EXPECT_FALSE(game_name_key(0, "w_at_pi_supp"));

    // Without a valid link nothing happens at all.
    QUARN_LINK.host_ready = 0;
    Target u = *parse_target("w_at_pi_supp");
    compute_key_set(u);
    EXPECT_TRUE(u.keys.is_empty());
    test_host::install();
}
