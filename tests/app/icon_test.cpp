// The application icon: the resource file holds every size, and its 32 x 32 picture and the
// picture data are one and the same drawing.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "icon/mainicon_picture.h"

namespace {

std::uint32_t Le(const std::vector<unsigned char>& b, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<size_t>(i));
  return v;
}

int Index(char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; }

// The sizes a Windows shell asks for, from a list's small icon to a large tile.
constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

TEST(MainIcon, ResourceHoldsEverySizeAndThe32By32PictureIn16ColoursMatchingTheData) {
  std::ifstream in(MAINICON_FILE, std::ios::binary);
  ASSERT_TRUE(in) << MAINICON_FILE;
  const std::vector<unsigned char> ico((std::istreambuf_iterator<char>(in)), {});

  // The directory: an icon file with one entry per size, each picture inside the file and
  // telling its own size: a bitmap's header (colour and mask, so twice the height) or a PNG's.
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(Le(ico, 0, 2), 0u);
  EXPECT_EQ(Le(ico, 2, 2), 1u);  // icon
  const size_t count = Le(ico, 4, 2);
  ASSERT_EQ(count, std::size(kSizes));
  size_t image = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * i;
    const int size = kSizes[i];
    EXPECT_EQ(ico.at(entry), size % 256) << size;
    EXPECT_EQ(ico.at(entry + 1), size % 256) << size;
    const size_t at = Le(ico, entry + 12, 4);
    ASSERT_LE(at + Le(ico, entry + 8, 4), ico.size()) << size;
    if (Le(ico, at, 4) == 40) {
      EXPECT_EQ(Le(ico, at + 4, 4), static_cast<std::uint32_t>(size));
      EXPECT_EQ(Le(ico, at + 8, 4), static_cast<std::uint32_t>(2 * size));
    } else {
      ASSERT_EQ(Le(ico, at, 4), 0x474E5089u) << size << ": neither a bitmap nor a PNG";
      EXPECT_EQ(ico.at(at + 18), size >> 8);
      EXPECT_EQ(ico.at(at + 19), size & 0xFF);
    }
    if (size == 32) {
      EXPECT_EQ(ico.at(entry + 2), 16) << "the 32 x 32 picture is the 16-colour one";
      image = at;
      ASSERT_EQ(image + Le(ico, entry + 8, 4),
                i + 1 < count ? Le(ico, entry + 16 + 12, 4) : ico.size());
    }
  }
  ASSERT_NE(image, 0u);

  // The bitmap: 4 bits per pixel, the 16 colours of the data, then the pixels bottom-up, then
  // the transparency mask.
  EXPECT_EQ(Le(ico, image + 4, 4), 32u);
  EXPECT_EQ(Le(ico, image + 8, 4), 64u);  // colour and mask together
  EXPECT_EQ(Le(ico, image + 14, 2), 4u);
  const size_t palette = image + 40;
  for (size_t i = 0; i < 16; ++i) {
    // Stored as blue, green, red, 0: read little-endian that is 0xRRGGBB.
    const std::uint32_t rgb = Le(ico, palette + 4 * i, 3);
    EXPECT_EQ(rgb, mainicon::kPalette[i]) << "colour " << i;
  }
  const size_t pixels = palette + 64;
  const size_t mask = pixels + 32 * 16;
  ASSERT_LE(mask + 32 * 4, ico.size());
  int visible = 0;
  for (int y = 0; y < 32; ++y) {
    const size_t row = static_cast<size_t>(31 - y);
    for (int x = 0; x < 32; ++x) {
      const char digit = mainicon::kRows[y][x];
      const unsigned char pair = ico[pixels + row * 16 + static_cast<size_t>(x / 2)];
      const int colour = x % 2 == 0 ? pair >> 4 : pair & 0x0F;
      const bool transparent =
          (ico[mask + row * 4 + static_cast<size_t>(x / 8)] >> (7 - x % 8)) & 1;
      EXPECT_EQ(transparent, digit == '.') << x << "," << y;
      if (digit != '.') {
        EXPECT_EQ(colour, Index(digit)) << x << "," << y;
        ++visible;
      }
    }
  }
  EXPECT_GT(visible, 200) << "a picture, not an empty square";
  EXPECT_EQ(mainicon::kPicture.width, 32);
  EXPECT_EQ(mainicon::kPicture.height, 32);
}

}  // namespace
