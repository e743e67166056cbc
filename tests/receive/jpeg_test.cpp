/*
 * Checks DecodeJpegFile on a real picture from MakeJpeg, expecting its size and three RGB bytes
 * per pixel. It also tries broken, foreign, empty and missing files, expecting false with the
 * width set to zero and the pixel string emptied, and the process still running.
 */
#include "receive/jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/tempdir.h"
#include "receive/make_jpeg.h"

namespace tamso {
namespace {

TEST(DecodeJpegFile, WholePictureGivesItsPixels) {
  test::TempDir dir;
  test::WriteFile(dir.file("a.jpg"), test::MakeJpeg(48, 32));
  int w = 0, h = 0;
  std::string rgb;
  ASSERT_TRUE(DecodeJpegFile(dir.file("a.jpg"), w, h, rgb));
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 32);
  EXPECT_EQ(rgb.size(), 48u * 32 * 3);
  // Index 3 * 47 + 2 is the blue byte of pixel 47 in the first row. MakeJpeg makes blue 128
  // everywhere, and the tolerance of 8 allows for lossy compression.
  EXPECT_NEAR(static_cast<unsigned char>(rgb[3 * 47 + 2]), 128, 8);
}

TEST(DecodeJpegFile, BrokenFilesAreRefusedWithoutEndingTheProgram) {
  test::TempDir dir;
  const std::string good = test::MakeJpeg(64, 64);
  std::string corrupt = good;
  // Only bytes from index 2 on are overwritten, so the two-byte start marker survives and the
  // decoder fails later, in the header.
  for (size_t i = 2; i < 200 && i < corrupt.size(); ++i) corrupt[i] = static_cast<char>(0xFF - i);
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"corrupt header", corrupt},
      {"only the marker", good.substr(0, 2)},
      {"a GIF", "GIF89a\x01\x00\x01\x00\x80\x00\x00"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    test::WriteFile(dir.file("b.jpg"), bytes);
    int w = -1, h = -1;
    std::string rgb = "old";
    EXPECT_FALSE(DecodeJpegFile(dir.file("b.jpg"), w, h, rgb)) << name;
    EXPECT_EQ(w, 0) << name;
    EXPECT_TRUE(rgb.empty()) << name;
  }
  int w, h;
  std::string rgb;
  EXPECT_FALSE(DecodeJpegFile(dir.file("missing.jpg"), w, h, rgb));
}

}  // namespace
}  // namespace tamso
