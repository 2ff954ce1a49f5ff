// The embedded menu movie is the file the movie build wrote (the player tests and the bytecode
// check run on that file), with its GFX header intact; a build without the movie tools embeds none.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "quarn-rt/ui_assets.h"

TEST(UiAssets, MenuMovieIsTheBuiltFile) {
    base::Span<const base::u8> bytes = quarn_rt::menu_movie_bytes();
#ifdef QUARN_MENU_MOVIE_GFX
    std::ifstream f(QUARN_MENU_MOVIE_GFX, std::ios::binary);
    ASSERT_TRUE(f) << QUARN_MENU_MOVIE_GFX;
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), bytes.begin()));
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 3), "GFX");
    base::u32 length = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | base::u32(bytes[7]) << 24;
    EXPECT_EQ(length, bytes.size());
#else
    EXPECT_TRUE(bytes.is_empty());
#endif
}
