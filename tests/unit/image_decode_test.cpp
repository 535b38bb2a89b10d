// Images for pages: small fixtures of each format decode to their pixels, and
// an image over the limit is refused from its header.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform.hpp"

namespace {

using runtime::detail::decode_image;
using runtime::detail::load_image_file;

// Built from the source directory set at compile time, so the tests find their fixtures whatever
// the working directory is.
const std::string dir = std::string(VELMOR_SOURCE_DIR) + "/tests/unit/data/images/";

// Reads in binary mode to keep every byte. A missing file gives an empty string, which then shows
// up as an unsupported format and not as a read error.
std::string read(const std::string& name) {
  std::ifstream f(dir + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs one fixture of each format through the same call, with no format named, so the decoder must
// recognise it from the bytes.
TEST(ImageDecode, EachFormatGivesItsSizeAndPixels) {
  struct Case {
    const char* file;
    int width;
    int height;
    std::array<int, 4> first;  // the top-left pixel, RGBA
  };
  const Case cases[] = {
      {"rgba-3x2.png", 3, 2, {255, 0, 0, 255}},
      {"solid-4x4.jpg", 4, 4, {0, 255, 0, 255}},
      {"red-16x16.ico", 16, 16, {255, 0, 0, 255}},
      {"tiny-5x7.svg", 5, 7, {0, 0, 255, 255}},
  };
  for (const auto& c : cases) {
    auto image = decode_image(read(c.file));
    ASSERT_TRUE(image.has_value()) << c.file << ": " << image.error().message;
    EXPECT_EQ(image->width, c.width) << c.file;
    EXPECT_EQ(image->height, c.height) << c.file;
    // Four bytes a pixel with no padding between rows: 3 by 2 gives 24. The test stops here on a
    // mismatch, because the loop below indexes into the buffer.
    ASSERT_EQ(image->rgba.size(), static_cast<std::size_t>(c.width) * c.height * 4) << c.file;
    for (int i = 0; i < 4; ++i) {
      // JPEG is lossy: a step or two off is still the colour.
      EXPECT_NEAR(image->rgba[i], c.first[i], 2) << c.file << " channel " << i;
    }
  }
}

// PNG is lossless, so this comparison is exact. The 24 bytes are six pixels, left to right and top
// row first: red, green, blue, then white, black and a grey of 128 whose alpha is also 128.
TEST(ImageDecode, KeepsEveryPixelAndItsAlphaInOrder) {
  auto image = decode_image(read("rgba-3x2.png"));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  const std::vector<std::uint8_t> expected{255, 0,   0,   255, 0, 255, 0, 255, 0,   0,   255, 255,
                                           255, 255, 255, 255, 0, 0,   0, 255, 128, 128, 128, 128};
  EXPECT_EQ(image->rgba, expected);
}

// The sizes are 81 million and 400 million pixels, one for a raster and one for a vector image, so
// both paths need the check.
TEST(ImageDecode, RefusesImagesOverTheLimitFromTheirHeader) {
  // Neither file holds the pixels it announces: only a check made from the
  // header, before decoding, gives this error rather than a decoding one.
  for (const char* file : {"huge-9000x9000.png", "huge-20000x20000.svg"}) {
    auto image = decode_image(read(file));
    ASSERT_FALSE(image.has_value()) << file;
    EXPECT_NE(image.error().message.find("failed to decode image: image too large: "),
              std::string::npos)
        << file << ": " << image.error().message;
    EXPECT_NE(image.error().message.find("is more than 64 megapixels"), std::string::npos);
  }
}

// The first three rows are not recognised at all, and an svg element inside HTML does not count as
// an image. The other rows start like a known format and then break off, so only the common prefix
// is compared and the decoder's own wording stays free.
TEST(ImageDecode, BrokenOrForeignDataIsAnErrorText) {
  std::string png = read("rgba-3x2.png");
  struct Case {
    std::string bytes;
    std::string error_start;
  };
  const Case cases[] = {
      {"", "failed to decode image: unsupported image format"},
      {"GIF89a....", "failed to decode image: unsupported image format"},
      {"<html><svg></svg></html>", "failed to decode image: unsupported image format"},
      {png.substr(0, 40), "failed to decode image: "},
      {"<svg xmlns='http://www.w3.org/2000/svg' width='3' height='3'><rect",
       "failed to decode image: "},
  };
  for (const auto& c : cases) {
    auto image = decode_image(c.bytes);
    ASSERT_FALSE(image.has_value()) << c.bytes;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(image.error().message.rfind(c.error_start, 0), 0U) << image.error().message;
  }
}

// Failures to read have their own prefix, distinct from decoding errors. A directory exists but is
// refused as not being a regular file.
TEST(ImageDecode, FromAPathReadsTheFileOrSaysWhyNot) {
  auto image = load_image_file(dir + "red-16x16.ico");
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->width, 16);
  auto missing = load_image_file(dir + "none.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "failed to read image file: no such file or directory (os error 2)");
  auto folder = load_image_file(dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, "failed to read image file: not a regular file");
}

}  // namespace
