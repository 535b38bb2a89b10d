/*
 * Decodes, encodes, measures and trims UTF-8 text. The functions that accept malformed input walk
 * forward through decode_at, whose step covers at least one byte, so their loops end. The counting
 * and slicing functions look only at lead and continuation bits, which is cheaper but gives true
 * results only for valid text. Returned views point into the caller's buffer, so they last no
 * longer than it does.
 */
#include "runtime/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace runtime::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char32_t kReplacementScalar = 0xFFFDU;

// One step of decoding: a scalar value of `length` bytes, or, when !valid,
// an ill-formed subpart of `length` bytes (at least one).
struct Step {
  char32_t scalar = 0;
  std::size_t length = 1;
  bool valid = false;
};

std::uint8_t byte_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

bool is_continuation(std::uint8_t b) {
  return (b & 0xC0U) == 0x80U;
}

Step decode_at(std::string_view text, std::size_t i) {
  const std::uint8_t lead = byte_at(text, i);
  if (lead < 0x80U) return {lead, 1, true};

  std::size_t needed = 0;
  char32_t scalar = 0;
  // Bounds for the second byte; they rule out overlongs, surrogates and
  // values above U+10FFFF at the earliest byte that shows them.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    needed = 1;
    scalar = lead & 0x1FU;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    needed = 2;
    scalar = lead & 0x0FU;
    // E0 80 80 would spell U+0000 in three bytes; from A0 upward the value is at least U+0800.
    if (lead == 0xE0U) low = 0xA0;
    // ED 9F BF is U+D7FF, and ED A0 would already begin the surrogates.
    if (lead == 0xEDU) high = 0x9F;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    needed = 3;
    scalar = lead & 0x07U;
    if (lead == 0xF0U) low = 0x90;
    if (lead == 0xF4U) high = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF cannot lead a sequence; the default Step reports one invalid
    // byte.
    return {};
  }

  for (std::size_t k = 1; k <= needed; ++k) {
    // Text that ends early gives up all the bytes accepted so far: a final E2 82 is one invalid
    // step of length 2.
    if (i + k >= text.size()) return {0, k, false};
    const std::uint8_t b = byte_at(text, i + k);
    const bool in_range = k == 1 ? (b >= low && b <= high) : is_continuation(b);
    // The offending byte is left for the next step because it may start a character: E2 41 gives
    // an invalid step of length 1, then a valid "A".
    if (!in_range) return {0, k, false};
    scalar = (scalar << 6U) | (b & 0x3FU);
  }
  return {scalar, needed + 1, true};
}

// Goes by the lead byte alone, without checking what follows; a continuation byte counts as 1.
std::size_t sequence_length(std::uint8_t lead) {
  if ((lead & 0xE0U) == 0xC0U) return 2;
  if ((lead & 0xF0U) == 0xE0U) return 3;
  if ((lead & 0xF8U) == 0xF0U) return 4;
  return 1;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;

// Copies because `at` need not be aligned; eight bytes must remain from there. Byte order does not
// matter to callers, whose masks are the same in each byte.
std::uint64_t word_at(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

// The length of the ASCII run the text starts with, eight bytes at a time.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t at = 0;
  // A word with a high bit set stops this loop, and the byte loop below then finds the exact
  // position within it.
  while (at + sizeof(std::uint64_t) <= text.size() && (word_at(text, at) & kHighBits) == 0) {
    at += sizeof(std::uint64_t);
  }
  while (at < text.size() && byte_at(text, at) < 0x80U) ++at;
  return at;
}

// Start of the scalar value that ends at `end` (exclusive), in valid UTF-8.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // `end` must be above zero, or this wraps around.
  std::size_t i = end - 1;
  while (i > 0 && is_continuation(byte_at(text, i))) --i;
  return i;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte grows into the three bytes of the replacement.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = decode_at(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append(kReplacement);
    }
    i += step.length;
  }
  return out;
}

std::u32string decode_scalars(std::string_view bytes) {
  std::u32string out;
  // An upper bound, since each step consumes at least one byte and yields one scalar.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = decode_at(bytes, i);
    out.push_back(step.valid ? step.scalar : kReplacementScalar);
    i += step.length;
  }
  return out;
}

// Expects a scalar value, which it does not check. U+20AC takes the three-byte branch and becomes
// E2 82 AC.
void append(std::string& out, char32_t c) {
  if (c < 0x80U) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800U) {
    out.push_back(static_cast<char>(0xC0U | (c >> 6U)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else if (c < 0x10000U) {
    out.push_back(static_cast<char>(0xE0U | (c >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (c >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  }
}

// Finds where to cut so that a character is not split at `limit`, which must lie between 1 and the
// size. With E2 82 AC at offsets 4 to 6 and a limit of 6, it steps back to 4 and returns that, as
// 4 + 3 exceeds 6.
std::size_t cut(std::string_view bytes, std::size_t limit) {
  std::size_t lead = limit - 1;
  // A sequence has at most three continuation bytes, so three steps back reach its lead.
  for (int steps = 0; steps < 3 && lead > 0; ++steps) {
    if (!is_continuation(byte_at(bytes, lead))) break;
    --lead;
  }
  const std::size_t length = sequence_length(byte_at(bytes, lead));
  // When the lead is at offset 0 the limit itself is returned, so the result is never 0.
  return length > 1 && lead + length > limit && lead > 0 ? lead : limit;
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step step = decode_at(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

bool is_ascii(std::string_view bytes) {
  std::uint64_t seen = 0;
  std::size_t at = 0;
  for (; at + sizeof seen <= bytes.size(); at += sizeof seen) seen |= word_at(bytes, at);
  // Tail bytes gather in the lowest byte, whose top bit kHighBits also tests.
  for (; at < bytes.size(); ++at) seen |= byte_at(bytes, at);
  return (seen & kHighBits) == 0;
}

// The bytes that are not continuation bytes, eight at a time.
std::size_t count_scalars(std::string_view text) {
  std::size_t continuations = 0;
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
    const std::uint64_t word = word_at(text, at);
    // Bit 7 set and bit 6 clear, as one bit per byte, summed by a multiply
    // (no popcount instruction in the baseline instruction set).
    const std::uint64_t marks = (word & ~(word << 1U) & kHighBits) >> 7U;
    // The multiply adds the eight marks into the top byte; their sum is at most 8, so nothing
    // carries over.
    continuations += static_cast<std::size_t>((marks * kLowBits) >> 56U);
  }
  for (; at < text.size(); ++at) continuations += is_continuation(byte_at(text, at)) ? 1 : 0;
  return text.size() - continuations;
}

std::string_view first_scalars(std::string_view text, std::size_t n) {
  // Through an ASCII start, each byte is one scalar value.
  std::size_t i = ascii_prefix(text.substr(0, n));
  if (i == n) return text.substr(0, n);
  std::size_t seen = i;
  // Stops at the lead of scalar n + 1, not after the lead of scalar n, so the last one keeps its
  // continuation bytes: C3 A9 62 with n = 1 gives C3 A9.
  for (; i < text.size(); ++i) {
    if (is_continuation(byte_at(text, i))) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// Walks back from the end, so the cost depends on n, not on the text's length; a shorter text
// comes back whole.
std::string_view last_scalars(std::string_view text, std::size_t n) {
  std::size_t start = text.size();
  for (std::size_t taken = 0; taken < n && start > 0; ++taken) start = previous_start(text, start);
  return text.substr(start);
}

// The Unicode White_Space set; the zero width space U+200B is not in it.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = previous_start(text, end);
    const Step step = decode_at(text, start);
    if (!step.valid || !is_white_space(step.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

// Text that is all white space leaves an empty view for trim_end, which returns it unchanged.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Step step = decode_at(text, begin);
    if (!step.valid || !is_white_space(step.scalar)) break;
    begin += step.length;
  }
  return trim_end(text.substr(begin));
}

}  // namespace runtime::utf8
