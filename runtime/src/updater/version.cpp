/*
 * Turns version text into a Version, ranks two Versions and writes one back as text. The parser
 * peels the text from the right: first what follows '+', then what follows the first '-', then
 * three dot-separated numbers. It refuses leading zeros in numeric parts, and the ranking relies
 * on that to compare digit strings too long for an integer. No function keeps state, and parse
 * errors quote the caller's whole text.
 */
#include "version.hpp"

#include <charconv>

namespace runtime::updater {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") ==
             std::string_view::npos;
}

Result<std::uint64_t> number(std::string_view s, std::string_view whole) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) {
    return fail("invalid semantic version `" + std::string(whole) + "`");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value above 2^64 - 1 sets `ec`, so 18446744073709551616 is an error and does not wrap to 0.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return fail("invalid semantic version `" + std::string(whole) + "`: number too large");
  }
  return value;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers count on this to refuse stray dots. The views point into the text behind `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string_view without_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

Result<Version> parse_version(std::string_view whole) {
  std::string_view text = without_v(whole);
  const std::string invalid = "invalid semantic version `" + std::string(whole) + "`";
  Version v;
  // The build part goes first because it may hold hyphens: in "1.0.0+a-b" a search for '-' first
  // would cut inside the build.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto part : split(build, '.')) {
      if (!is_identifier(part)) return fail(invalid);
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first '-' separates; "1.0.0-x-y.2" has the identifiers "x-y" and "2".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) {
        return fail(invalid);
      }
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return fail(invalid);
  auto major = number(core[0], whole);
  if (!major) return major.error();
  auto minor = number(core[1], whole);
  if (!minor) return minor.error();
  auto patch = number(core[2], whole);
  if (!patch) return patch.error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = is_digits(x);
    const bool yn = is_digits(y);
    // Length decides first, so "9" ranks below "10", which plain text order would reverse.
    if (xn && yn) {
      // Equal-length digit runs without leading zeros compare as text.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal the longer list wins: "alpha" ranks below "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

std::string to_string(const Version& v) {
  std::string text =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) text += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

}  // namespace runtime::updater
