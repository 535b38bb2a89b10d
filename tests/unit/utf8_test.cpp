// Lossy UTF-8 decoding, character counts and cuts, and white-space trims, as
// the backend's output, bridge names and URLs use them.

#include "runtime/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

namespace utf8 = runtime::utf8;

const std::string kFffd = "\xEF\xBF\xBD";

struct Decoding {
  const char* name;
  std::string bytes;
  std::string text;
};

class LossyDecode : public testing::TestWithParam<Decoding> {};

TEST_P(LossyDecode, ReplacesEachMaximalSubpart) {
  const Decoding& d = GetParam();
  EXPECT_EQ(utf8::decode_lossy(d.bytes), d.text);
  // The scalar values, encoded again, are the same text.
  std::string encoded;
  for (const char32_t c : utf8::decode_scalars(d.bytes)) utf8::append(encoded, c);
  EXPECT_EQ(encoded, d.text);
  EXPECT_TRUE(utf8::is_valid(utf8::decode_lossy(d.bytes)));
  EXPECT_EQ(utf8::is_valid(d.bytes), d.bytes == d.text);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, LossyDecode,
    testing::Values(
        Decoding{"ascii", "plain text\n", "plain text\n"},
        Decoding{"every_length",
                 "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                 "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // The example of the Unicode Standard's chapter 3 on U+FFFD substitution.
        Decoding{"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
        Decoding{"overlong_two_bytes", "\xC0\xAF", kFffd + kFffd},
        Decoding{"overlong_three_bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        Decoding{"overlong_four_bytes", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
        Decoding{"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        Decoding{"above_10ffff", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        Decoding{"never_a_lead", "\xF5\xFE\xFF", kFffd + kFffd + kFffd},
        Decoding{"lone_continuation", "a\x80z", "a" + kFffd + "z"},
        Decoding{"cut_short_at_end", "ok\xF0\x9F\x98", "ok" + kFffd},
        Decoding{"cut_short_then_ascii", "\xE2\x82x", kFffd + "x"},
        Decoding{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const testing::TestParamInfo<Decoding>& info) { return std::string(info.param.name); });

TEST(Utf8, CountsAndCutsByScalarValue) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(utf8::count_scalars(text), 5U);
  EXPECT_EQ(utf8::first_scalars(text, 0), "");
  EXPECT_EQ(utf8::first_scalars(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8::first_scalars(text, 9), text);
  EXPECT_EQ(utf8::last_scalars(text, 0), "");
  EXPECT_EQ(utf8::last_scalars(text, 2), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(utf8::last_scalars(text, 9), text);
  EXPECT_EQ(utf8::count_scalars(""), 0U);
}

// Counts, cuts and the ASCII test read eight bytes at a time: a multi-byte
// character or a high byte at every place of a longer text, checked against the
// scalar values one at a time.
TEST(Utf8, WordAtATimeMatchesScalarByScalar) {
  for (std::size_t at = 0; at <= 19; ++at) {
    const std::string text =
        std::string(at, 'x') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(19 - at, 'y');
    const std::u32string scalars = utf8::decode_scalars(text);
    EXPECT_EQ(utf8::count_scalars(text), scalars.size()) << at;
    EXPECT_FALSE(utf8::is_ascii(text)) << at;
    for (std::size_t n = 0; n <= scalars.size() + 1; ++n) {
      std::string expected;
      for (std::size_t k = 0; k < std::min(n, scalars.size()); ++k)
        utf8::append(expected, scalars[k]);
      EXPECT_EQ(utf8::first_scalars(text, n), expected) << at << " " << n;
    }
    std::string high(20, 'a');
    EXPECT_TRUE(utf8::is_ascii(high));
    high[at] = '\x80';
    EXPECT_FALSE(utf8::is_ascii(high)) << at;
  }
  EXPECT_TRUE(utf8::is_ascii(""));
}

TEST(Utf8, CutsOnlyBetweenSequences) {
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a b é € 😀
  struct Case {
    std::size_t limit;
    std::size_t cut;
  };
  // Each limit inside a sequence falls back to the sequence's start.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 4},  {5, 4},  {6, 4},
                        {7, 7}, {8, 7}, {9, 7}, {10, 7}, {11, 11}};
  for (const auto& c : cases) EXPECT_EQ(utf8::cut(text, c.limit), c.cut) << c.limit;
  // Bytes that are no UTF-8 are cut at the limit, never to nothing.
  EXPECT_EQ(utf8::cut(std::string(8, '\x80'), 5), 5U);
  EXPECT_EQ(utf8::cut("\xF0\x9F\x98\x80", 3), 3U);
  EXPECT_EQ(utf8::cut("\xF0\x9F\x98\x80", 4), 4U);
}

TEST(Utf8, EncodesEachLength) {
  std::string out;
  for (const char32_t c : {U'\u0041', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    utf8::append(out, c);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(utf8::is_valid(out));
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  for (const char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                           0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Format characters and controls that are not white space.
  for (const char32_t c : {0x00, 0x08, 0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x41}) {
    EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Utf8, TrimsWhiteSpaceAtTheEnds) {
  const std::string spaced =
      " \t\xC2\xA0\xE3\x80\x80"
      "a b"
      "\xE2\x80\xA8\r\n";
  EXPECT_EQ(utf8::trim(spaced), "a b");
  EXPECT_EQ(utf8::trim_end(spaced),
            " \t\xC2\xA0\xE3\x80\x80"
            "a b");
  EXPECT_EQ(utf8::trim(" \n\xE2\x80\x89 "), "");
  EXPECT_EQ(utf8::trim_end(""), "");
  // A zero-width space is not white space.
  EXPECT_EQ(utf8::trim("\xE2\x80\x8B"
                       "x"),
            "\xE2\x80\x8B"
            "x");
}

}  // namespace
