// The URL Standard's basic URL parser for absolute URLs (there is never a
// base), its host parser and the serialisers. Validation errors that the
// standard does not make fatal are not reported.

#include "runtime/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/utf8.hpp"

namespace runtime::url {

namespace {

// Marks the end of input. It lies above 0x10FFFF, so it equals no code point, and the class tests
// below all answer false for it, which lets digit loops stop without a bounds check. in_set would
// answer true, so callers test for it before they encode.
constexpr char32_t kEof = 0xFFFFFFFFU;

// ---------------------------------------------------------------------------
// Code point classes.

bool is_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char32_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(char32_t c) {
  return is_alpha(c) || is_digit(c);
}
char32_t to_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The caller must have checked is_hex first; other input gives a meaningless number. 'B' is
// lowered to 'b' and gives 1 + 10 = 11.
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(to_lower(c) - 'a') + 10;
}

// The range test comes before the cast, which would otherwise cut U+0123 down to 0x23 and match
// '#'.
bool in(char32_t c, std::string_view set) {
  return c < 0x80U && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_host(char32_t c) {
  return c == 0 || in(c, std::string_view("\t\n\r #/:<>?@[\\]^|", 16));
}

bool is_forbidden_domain(char32_t c) {
  // The host has been percent-decoded once by now, so a '%' still here is a literal one: "a%2541"
  // decodes to "a%41" and is refused, not decoded again.
  return is_forbidden_host(c) || c <= 0x1FU || c == '%' || c == 0x7FU;
}

// ---------------------------------------------------------------------------
// Percent-encoding.

enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// True when the code point has to be escaped. The sets apply only to printable ASCII, as controls
// and everything from 0x7F up are escaped in each of them. '%' is in no set, so an escape already
// in the input stays as it is and "%20" does not become "%2520".
bool in_set(char32_t c, EncodeSet set) {
  if (c <= 0x1FU || c > 0x7EU) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return in(c, " \"<>`");
    case EncodeSet::Query:
      return in(c, " \"#<>");
    case EncodeSet::SpecialQuery:
      return in(c, " \"#<>'");
    case EncodeSet::Path:
      return in(c, " \"#<>?`{}");
    case EncodeSet::Userinfo:
      return in(c, " \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

// Escapes work on UTF-8 bytes, not code points: U+00E9 becomes "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  utf8::append(bytes, c);
  if (!in_set(c, set)) {
    out += bytes;
    return;
  }
  constexpr std::string_view digits = "0123456789ABCDEF";
  for (const char b : bytes) {
    const auto byte = static_cast<unsigned char>(b);
    out += '%';
    out += digits[byte >> 4U];
    out += digits[byte & 0xFU];
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    // A '%' without two hex digits after it is copied as it stands, so "%zz" and a final "%4" come
    // through unchanged. The bound on i + 2 keeps both digit reads inside the input.
    if (c == '%' && i + 2 < input.size() && is_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_hex(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// IPv4.

// Saturates: any value above this is as out of range as any other.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40U;

// The IPv4 number parser: nullopt for failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // Empty text fails, but a prefix with nothing after it does not: "0x" and "0" both reach the
  // later empty test and give 0.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    // A digit must suit the radix the prefix chose, so "08" fails as octal.
    const bool valid =
        radix == 16 ? is_hex(c) : is_digit(c) && static_cast<unsigned>(c - '0') < radix;
    if (!valid) return std::nullopt;
    const auto digit = static_cast<unsigned>(hex_value(c));
    // Capping at every digit keeps the product small, at most 2^40 * 16, so no length of input can
    // overflow 64 bits.
    value = std::min(value * radix + digit, kNumberCap);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host must read the name as IPv4. Once this is true a failed IPv4 parse is
// an error for the whole host, never a fallback to a domain name. One trailing dot is ignored, so
// "1.2.3.4." counts too.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where the number parser would fail: "a.09" counts as ending in a
  // number, and parse_ipv4 then refuses it.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, where the last fills all the bytes the others leave. "127.1" has the
// parts 127 and 1, giving (127 << 24) + 1, the same address as 127.0.0.1.
Result<std::uint32_t> parse_ipv4(std::string_view input) {
  const auto invalid = fail(std::string(kInvalidIpv4));
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return invalid;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid;
  }
  // The last part may use 5 - n bytes for n parts: below 256 with four parts, below 2^32 with one.
  // kNumberCap lies above the largest limit, so a capped value is still refused.
  const std::uint64_t limit = std::uint64_t{1} << (8U * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8U * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

// ---------------------------------------------------------------------------
// IPv6.

std::optional<Ipv6Pieces> parse_ipv6(const std::u32string& input) {
  Ipv6Pieces address{};
  std::size_t piece = 0;
  // The index of the piece that follows "::", unset until one is seen. Pieces from there on are
  // stored straight after the gap's first zero and moved to the end once their count is known.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

  // A leading colon is valid only as half of "::"; ":1" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Keeps the later writes to address[piece] inside the eight pieces.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means the digits just read as hex were the first decimal number of an IPv4 tail. The
    // pointer goes back by `length` to read them again in base ten.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The tail fills two pieces, so it may start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          // A dot is needed before each number but the first, and once four are read any further
          // character fails.
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece, the first in the high byte: 192.168 gives 192 * 256
        // + 168 = 0xC0A8. That is why `piece` moves on only after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100U + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must have something after it, so "1:" fails. "1::" passes, as its second
      // colon is taken at the top of the loop.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces after the gap to the end, last one first. For "1::2" the pieces are 1, 0, 2
  // with compress at 2 and piece at 3, so one swap exchanges address[2] with address[7], and zeros
  // are left between.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Pieces& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::size_t best_start = 8;
  // Starting at 1 means a lone zero piece is not shortened, and the strict comparison below keeps
  // the first of two equal runs. A best_start of 8 means there is no run to shorten.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // In the middle, the piece before has already written its own colon, so one more completes
      // "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------
// Domains.

// UTS #46 as the URL Standard asks for it: non-transitional, CheckBidi and
// CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off,
// so the errors those would raise are ignored. The converter is immutable and
// safe to share between threads.
const UIDNA* uts46() {
  // Made by the first call and kept for the process. If ICU fails to open, the null is kept as
  // well, and each later non-ASCII or "xn--" domain is refused.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(U_SUCCESS(status) ? made : nullptr,
                                                          uidna_close);
  }();
  return idna.get();
}

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  // ICU takes 32-bit lengths; this bound keeps both the input and the four times larger buffer
  // within them.
  if (idna == nullptr || domain.size() > INT32_MAX / 8) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the second attempt has a buffer of that
    // size. A second overflow counts as a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // `status` covers failures of the call itself, while faults in the domain arrive in
    // info.errors, so both have to be tested.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// Letter case is ignored, as "XN--" marks a Punycode label just like "xn--".
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off,
// CheckBidi and CheckJoiners on, non-transitional.
Result<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80U; });
  const std::vector<std::string_view> labels = split_dots(domain);
  std::string result;
  // Labels that start with "xn--" take the ICU path although they are ASCII, because their
  // Punycode has to be decoded and validated.
  if (ascii && std::none_of(labels.begin(), labels.end(), starts_with_xn)) {
    // For such a domain the mapping is exactly ASCII lower-casing.
    result.reserve(domain.size());
    for (const char c : domain)
      result.push_back(static_cast<char>(to_lower(static_cast<unsigned char>(c))));
  } else {
    auto mapped = uts46_to_ascii(domain);
    if (!mapped) return fail(std::string(kInvalidDomainName));
    result = std::move(*mapped);
  }
  // The mapping can delete characters, so a domain made only of a soft hyphen ends up empty.
  if (result.empty()) return fail(std::string(kInvalidDomainName));
  // Checked after the mapping because it can produce forbidden characters: a fullwidth percent
  // sign maps to '%'.
  if (std::any_of(result.begin(), result.end(),
                  [](char c) { return is_forbidden_domain(static_cast<unsigned char>(c)); })) {
    return fail(std::string(kInvalidDomainCharacter));
  }
  return result;
}

// Used for schemes that are not special: no percent-decoding, no lower-casing and no IPv4 reading.
// '%' is allowed, so escapes in the host are kept.
Result<Host> parse_opaque_host(std::string_view input) {
  const std::u32string points = utf8::decode_scalars(input);
  if (std::any_of(points.begin(), points.end(), is_forbidden_host)) {
    return fail(std::string(kInvalidDomainCharacter));
  }
  Host host;
  host.kind = Host::Kind::Opaque;
  for (const char32_t c : points) percent_encode(host.name, c, EncodeSet::C0Control);
  return host;
}

// ---------------------------------------------------------------------------
// The state machine.

enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// `lower` must already be in lower case, since only `text` is folded.
bool lower_equals(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return to_lower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
         });
}

// The path buffer keeps the input's escapes undecoded, so the escaped spelling of a dot has to be
// recognised here, in either case.
bool is_single_dot(std::string_view s) {
  return s == "." || lower_equals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || lower_equals(s, ".%2e") || lower_equals(s, "%2e.") ||
         lower_equals(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// Tab and newlines go anywhere; C0 controls and spaces at either end.
std::u32string preprocess(std::string_view input) {
  std::u32string points = utf8::decode_scalars(input);
  auto first = std::find_if(points.begin(), points.end(), [](char32_t c) { return c > 0x20U; });
  auto last = std::find_if(points.rbegin(), points.rend(), [](char32_t c) { return c > 0x20U; });
  // With nothing above a space in the input, `first` is the end and last.base() the beginning; the
  // test turns that reversed pair into an empty range.
  std::u32string trimmed(first, last.base() > first ? last.base() : first);
  std::erase_if(trimmed, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
  return trimmed;
}

// Holds one parse. run() feeds one code point at a time to step(), which acts on state_, collects
// text in buffer_ and moves finished parts to url_. The result is moved out at the end, so an
// object serves for one run() only.
class Parser {
 public:
  explicit Parser(std::u32string input) : input_(std::move(input)) {}

  Result<Url> run();

 private:
  [[nodiscard]] char32_t at(std::size_t i) const { return i < input_.size() ? input_[i] : kEof; }
  [[nodiscard]] char32_t c() const { return at(pointer_); }
  // "Decrease the pointer" may step before the first code point; the loop's
  // increase brings it back.
  static constexpr std::size_t kBeforeStart = SIZE_MAX;
  // A state that has to leave the current code point to the next state steps back by one, and the
  // loop's increase then returns to it. Stepping back from 0 wraps to kBeforeStart, and the
  // increase wraps it to 0 again.
  void back(std::size_t n = 1) { pointer_ -= n; }
  [[nodiscard]] bool remaining_starts_with(char32_t a) const { return at(pointer_ + 1) == a; }
  [[nodiscard]] bool special() const { return is_special(url_.scheme); }
  // Ends the authority, host and port. A backslash counts as a slash only for special schemes.
  [[nodiscard]] bool path_end(char32_t ch) const {
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
  }

  // Each returns an error to stop, or nothing to go on.
  std::optional<Error> step();
  std::optional<Error> authority();
  std::optional<Error> host();
  std::optional<Error> port();
  std::optional<Error> file_host();
  void path();
  void query();

  std::u32string input_;
  std::size_t pointer_ = 0;
  State state_ = State::SchemeStart;
  Url url_;
  // UTF-8 text of the part being read. A state empties it before handing over, except when
  // file_host passes a drive letter on to the path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Set between '[' and ']', where a colon belongs to an IPv6 address and does not start a port.
  bool inside_brackets_ = false;
  // Set at the first ':' of the credentials; from then on characters go to the password.
  bool password_token_seen_ = false;
};

Result<Url> Parser::run() {
  for (pointer_ = 0;; ++pointer_) {
    if (auto error = step()) return *error;
    // Tested after the step, so the end of input is itself a step in which the last state can
    // store its buffer. A state that steps back at the end keeps the loop going, and the next
    // state then sees the end too.
    if (pointer_ != kBeforeStart && pointer_ >= input_.size()) break;
  }
  return std::move(url_);
}

std::optional<Error> Parser::step() {
  const char32_t ch = c();
  switch (state_) {
    case State::SchemeStart:
      if (is_alpha(ch)) {
        buffer_.push_back(static_cast<char>(to_lower(ch)));
        state_ = State::Scheme;
        return std::nullopt;
      }
      return fail(std::string(kRelativeWithoutBase));

    case State::Scheme:
      if (is_alnum(ch) || ch == '+' || ch == '-' || ch == '.') {
        buffer_.push_back(static_cast<char>(to_lower(ch)));
        return std::nullopt;
      }
      if (ch == ':') {
        // The scheme must be stored before special() is asked, which reads it from url_. The
        // exchange also leaves the buffer empty for the next state.
        url_.scheme = std::exchange(buffer_, {});
        if (url_.scheme == "file") {
          state_ = State::File;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (remaining_starts_with('/')) {
          state_ = State::PathOrAuthority;
          // Skips the slash just seen, so PathOrAuthority looks at the character after it.
          ++pointer_;
        } else {
          url_.opaque_path = true;
          // An opaque path is one string, kept as the only segment. It has to exist before
          // OpaquePath appends to path.back().
          url_.path.emplace_back();
          state_ = State::OpaquePath;
        }
        return std::nullopt;
      }
      // No scheme, and there is no base to be relative to.
      return fail(std::string(kRelativeWithoutBase));

    case State::SpecialAuthoritySlashes:
      if (ch == '/' && remaining_starts_with('/')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        back();
      }
      return std::nullopt;

    case State::SpecialAuthorityIgnoreSlashes:
      if (ch != '/' && ch != '\\') {
        state_ = State::Authority;
        back();
      }
      return std::nullopt;

    case State::PathOrAuthority:
      if (ch == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        back();
      }
      return std::nullopt;

    case State::Authority:
      return authority();
    case State::Host:
      return host();
    case State::Port:
      return port();

    case State::File:
      // A file URL has a host from the start, even with none written, so serialize puts "//" after
      // the scheme.
      url_.host = Host{};
      if (ch == '/' || ch == '\\') {
        state_ = State::FileSlash;
      } else {
        state_ = State::Path;
        back();
      }
      return std::nullopt;

    case State::FileSlash:
      if (ch == '/' || ch == '\\') {
        state_ = State::FileHost;
      } else {
        state_ = State::Path;
        back();
      }
      return std::nullopt;

    case State::FileHost:
      return file_host();

    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (ch != '/' && ch != '\\') back();
      } else if (ch == '?') {
        url_.query.emplace();
        state_ = State::Query;
      } else if (ch == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else if (ch != kEof) {
        state_ = State::Path;
        if (ch != '/') back();
      }
      return std::nullopt;

    case State::Path:
      path();
      return std::nullopt;

    case State::OpaquePath:
      if (ch == '?') {
        // Created even if nothing follows, so that a bare "?" stays distinct from no query.
        url_.query.emplace();
        state_ = State::Query;
      } else if (ch == '#') {
        url_.fragment.emplace();
        state_ = State::Fragment;
      } else if (ch != kEof) {
        percent_encode(url_.path.back(), ch, EncodeSet::C0Control);
      }
      return std::nullopt;

    case State::Query:
      query();
      return std::nullopt;

    case State::Fragment:
      if (ch != kEof) percent_encode(*url_.fragment, ch, EncodeSet::Fragment);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Error> Parser::authority() {
  const char32_t ch = c();
  if (ch == '@') {
    // An earlier '@' turns out to belong to the credentials and is put back in escaped form. For
    // "a@b@h" the first '@' stores "a", the second adds "%40b", and the username is "a%40b".
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (const char32_t point : utf8::decode_scalars(buffer_)) {
      // Only the first colon separates; for "u:p:q" the password is "p%3Aq".
      if (point == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode(password_token_seen_ ? url_.password : url_.username, point,
                     EncodeSet::Userinfo);
    }
    buffer_.clear();
    return std::nullopt;
  }
  if (path_end(ch)) {
    if (at_sign_seen_ && buffer_.empty()) return fail(std::string(kEmptyHost));
    // Back to the start of the buffer, then one more before the loop steps on.
    back(utf8::decode_scalars(buffer_).size() + 1);
    buffer_.clear();
    state_ = State::Host;
    return std::nullopt;
  }
  utf8::append(buffer_, ch);
  return std::nullopt;
}

std::optional<Error> Parser::host() {
  const char32_t ch = c();
  if (ch == ':' && !inside_brackets_) {
    // A port needs a host before it, whatever the scheme.
    if (buffer_.empty()) return fail(std::string(kEmptyHost));
    auto parsed = parse_host(buffer_, special());
    if (!parsed) return parsed.error();
    url_.host = std::move(*parsed);
    buffer_.clear();
    state_ = State::Port;
    return std::nullopt;
  }
  if (path_end(ch)) {
    back();
    if (special() && buffer_.empty()) return fail(std::string(kEmptyHost));
    auto parsed = parse_host(buffer_, special());
    if (!parsed) return parsed.error();
    url_.host = std::move(*parsed);
    buffer_.clear();
    state_ = State::PathStart;
    return std::nullopt;
  }
  if (ch == '[') inside_brackets_ = true;
  if (ch == ']') inside_brackets_ = false;
  utf8::append(buffer_, ch);
  return std::nullopt;
}

std::optional<Error> Parser::port() {
  const char32_t ch = c();
  if (is_digit(ch)) {
    buffer_.push_back(static_cast<char>(ch));
    return std::nullopt;
  }
  if (path_end(ch)) {
    if (!buffer_.empty()) {
      std::uint64_t value = 0;
      for (const char digit : buffer_) {
        // The cap stops long digit runs from overflowing and is still above 65535, so they fail
        // the range test. Leading zeros are harmless: "0080" is 80.
        value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(digit - '0'), 1U << 20U);
      }
      if (value > 65535) return fail(std::string(kInvalidPort));
      const auto port = static_cast<std::uint16_t>(value);
      if (default_port(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = port;
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    back();
    return std::nullopt;
  }
  return fail(std::string(kInvalidPort));
}

std::optional<Error> Parser::file_host() {
  const char32_t ch = c();
  if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
    back();
    if (is_windows_drive_letter(buffer_)) {
      // The buffer is not reset: it becomes the path's first segment.
      state_ = State::Path;
    } else if (buffer_.empty()) {
      url_.host = Host{};
      state_ = State::PathStart;
    } else {
      auto parsed = parse_host(buffer_, true);
      if (!parsed) return parsed.error();
      // Done after parsing, so "LOCALHOST" and escaped spellings are matched as well.
      if (parsed->kind == Host::Kind::Domain && parsed->name == "localhost") *parsed = Host{};
      url_.host = std::move(*parsed);
      buffer_.clear();
      state_ = State::PathStart;
    }
    return std::nullopt;
  }
  utf8::append(buffer_, ch);
  return std::nullopt;
}

void Parser::path() {
  const char32_t ch = c();
  const bool slash = ch == '/' || (special() && ch == '\\');
  if (ch == kEof || slash || ch == '?' || ch == '#') {
    if (is_double_dot(buffer_)) {
      shorten_path(url_);
      // A dot segment at the end of the path leaves an empty segment, which keeps the final slash:
      // "/a/b/.." becomes "/a/". When a slash follows, the next segment does that.
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) url_.path.emplace_back();
    } else {
      // Only the first segment of a file path can be a drive letter; "C|" is stored as "C:", the
      // form shorten_path recognises.
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path.push_back(buffer_);
    }
    // Clearing after each segment matters even for dot segments, whose text is never stored.
    buffer_.clear();
    if (ch == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (ch == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    }
    return;
  }
  // Encoded as it is read, so the dot tests above see the final text of the segment.
  percent_encode(buffer_, ch, EncodeSet::Path);
}

void Parser::query() {
  const char32_t ch = c();
  if (ch == '#' || ch == kEof) {
    // Special schemes escape the apostrophe as well. The query is held in the buffer and encoded
    // in one go at '#' or the end of input.
    const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
    for (const char32_t point : utf8::decode_scalars(buffer_))
      percent_encode(*url_.query, point, set);
    buffer_.clear();
    if (ch == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    }
    return;
  }
  utf8::append(buffer_, ch);
}

}  // namespace

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Lets port() drop a port that adds nothing. "file" is special but has none, so an empty optional
// never equals a parsed port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Brackets mean IPv6 for every scheme. Otherwise a special scheme gets a domain or an IPv4
// address, and other schemes get an opaque or default host.
Result<Host> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail(std::string(kInvalidIpv6));
    auto address = parse_ipv6(utf8::decode_scalars(input.substr(1, input.size() - 2)));
    if (!address) return fail(std::string(kInvalidIpv6));
    Host host;
    host.kind = Host::Kind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (!special) {
    if (input.empty()) return Host{};
    return parse_opaque_host(input);
  }
  // Percent-decoded bytes read as UTF-8, a byte order mark kept as a character.
  std::string domain;
  // Decoding comes before the domain mapping, so "%41.com" is read as "A.com" and lowered to
  // "a.com".
  for (const char32_t c : utf8::decode_scalars(percent_decode(input))) utf8::append(domain, c);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii.error();
  Host host;
  // Tested on the mapped name, so digits written in fullwidth form are recognised as an address
  // too.
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return ipv4.error();
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *ipv4;
    return host;
  }
  host.kind = Host::Kind::Domain;
  host.name = std::move(*ascii);
  return host;
}

// Trimming and newline removal happen once up front, so the states never meet a tab or newline.
Result<Url> parse(std::string_view input) {
  return Parser(preprocess(input)).run();
}

std::string serialize_host(const Host& host) {
  switch (host.kind) {
    case Host::Kind::Ipv4:
      return fmt::format("{}.{}.{}.{}", host.ipv4 >> 24U, (host.ipv4 >> 16U) & 0xFFU,
                         (host.ipv4 >> 8U) & 0xFFU, host.ipv4 & 0xFFU);
    case Host::Kind::Ipv6:
      return serialize_ipv6(host.ipv6);
    case Host::Kind::Domain:
    case Host::Kind::Opaque:
      return host.name;
    case Host::Kind::Empty:
      return {};
  }
  return {};
}

std::string serialize(const Url& url, bool with_fragment) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    // A password without a username still needs the '@': it is written as ":p@".
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += '@';
    }
    out += serialize_host(*url.host);
    if (url.port) out += fmt::format(":{}", *url.port);
  }
  if (url.opaque_path) {
    out += url.path.empty() ? std::string() : url.path.front();
  } else {
    // A path that would otherwise read as an authority.
    if (!url.host && url.path.size() > 1 && url.path.front().empty()) out += "/.";
    // Each segment brings its own slash: one empty segment writes "/", no segments write nothing.
    // With no host, the segments "" and "a" give "/.//a"; without the "/." prefix that would read
    // back as the host "a".
    for (const auto& segment : url.path) out += "/" + segment;
  }
  // Tests presence, not content, so an empty query still writes its "?".
  if (url.query) out += "?" + *url.query;
  if (with_fragment && url.fragment) out += "#" + *url.fragment;
  return out;
}

// Reads a plain address, stricter than the host parser: IPv6 has no brackets, and IPv4 needs
// exactly four decimal numbers. "127.1" and "0x7f.0.0.1" are refused here although parse_host
// accepts them for special schemes.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return std::nullopt;
    }
    auto pieces = parse_ipv6(utf8::decode_scalars(text));
    if (!pieces) return std::nullopt;
    return IpAddress{true, 0, *pieces};
  }
  const std::vector<std::string_view> parts = split_dots(text);
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (const std::string_view part : parts) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (const char c : part) {
      if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address = (address << 8U) | value;
  }
  return IpAddress{false, address, {}};
}

}  // namespace runtime::url
