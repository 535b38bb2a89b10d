/*
 * Turns a release manifest in JSON into a Manifest and picks the artifact for one build from it.
 * parse_manifest stops at the first field that is wrong and fills either the platforms map or the
 * single top-level artifact. select_artifact relies on that split when it chooses between them.
 */
#include "manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/url.hpp"

namespace runtime::updater {

namespace {

using json = nlohmann::json;

// Has three outcomes: an error for a value of the wrong type, an empty optional for a missing or
// null key, and the text. Callers test the result first and the optional second.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return fail(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<Artifact> artifact(const json& object, std::string_view where) {
  if (!object.is_object()) {
    return fail(
        fmt::format("invalid type: {}, expected an object for `{}`", object.type_name(), where));
  }
  Artifact a;
  // The first letter of the key picks the member to fill, so a further key would need a different
  // test.
  for (const char* key : {"url", "signature"}) {
    auto value = optional_text(object, key);
    if (!value) return value.error();
    if (!*value) return fail(fmt::format("missing field `{}` in `{}`", key, where));
    (key[0] == 'u' ? a.url : a.signature) = std::move(**value);
  }
  // Parsed only as a check; the artifact keeps the text as it was given.
  if (auto parsed = url::parse(a.url); !parsed) {
    return fail(fmt::format("invalid `url` in `{}`: {}", where, parsed.error().message));
  }
  return a;
}

// False when the range runs past the end, so it can be called before the length is known.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Expects digits() to have accepted the same range; it checks neither bounds nor characters.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

// The length test comes before the fixed positions are indexed. The shortest form has 20
// characters: 19 up to the seconds and a final Z.
bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2) ||
      s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return false;
  }
  const int year = number(s, 0, 4);
  const int month = number(s, 5, 2);
  const int day = number(s, 8, 2);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table. 2024 and 2000 get a 29 February, 1900 does
  // not.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
    return false;
  }
  // A second of 60 is allowed for leap seconds, at whatever date and time.
  if (number(s, 11, 2) > 23 || number(s, 14, 2) > 59 || number(s, 17, 2) > 60) return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    // A point must be followed by at least one digit.
    if (at == start) return false;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    // An offset is exactly six characters and ends the text. In a date without a fraction,
    // "+01:00" starts at 19, so the size must be 25.
    return at + 6 == s.size() && digits(s, at + 1, 2) && s[at + 3] == ':' && digits(s, at + 4, 2) &&
           number(s, at + 1, 2) <= 23 && number(s, at + 4, 2) <= 59;
  }
  return false;
}

Result<Manifest> parse_manifest(const json& j) {
  if (!j.is_object()) {
    return fail(fmt::format("invalid type: {}, expected a release object", j.type_name()));
  }
  Manifest m;
  auto version = optional_text(j, "version");
  if (!version) return version.error();
  // "name" stands in only when "version" is missing or null; a version of the wrong type has
  // already failed.
  if (!*version) {
    version = optional_text(j, "name");
    if (!version) return version.error();
  }
  if (!*version) return fail("missing field `version`");
  auto parsed = parse_version(**version);
  if (!parsed) return parsed.error();
  m.version = std::move(*parsed);
  m.version_text = std::string(without_v(**version));

  auto notes = optional_text(j, "notes");
  if (!notes) return notes.error();
  m.notes = std::move(*notes);
  auto date = optional_text(j, "pub_date");
  if (!date) return date.error();
  if (*date && !is_rfc3339(**date)) {
    return fail(
        fmt::format("invalid value for `pub_date`: `{}` is not an RFC 3339 date-time", **date));
  }
  m.pub_date = std::move(*date);

  if (auto it = j.find("platforms"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return fail(
          fmt::format("invalid type: {}, expected an object for `platforms`", it->type_name()));
    }
    // Set for an empty object too, in which case a top-level artifact is not read.
    m.has_platforms = true;
    for (const auto& [key, value] : it->items()) {
      // One malformed entry fails the whole manifest, even if it is for another platform.
      auto a = artifact(value, "platforms." + key);
      if (!a) return a.error();
      m.platforms.emplace(key, std::move(*a));
    }
  } else {
    // When just one of the two keys is present, artifact() gives the more precise error naming the
    // missing one.
    if (!j.contains("url") && !j.contains("signature")) {
      return fail(
          "the release has neither a `platforms` object nor a top-level `url` and "
          "`signature`");
    }
    auto a = artifact(j, "the release");
    if (!a) return a.error();
    m.top_level = std::move(*a);
  }
  return m;
}

Result<Artifact> select_artifact(const Manifest& m, const std::optional<std::string>& target,
                                 const std::vector<std::string>& default_keys) {
  // A top-level artifact is returned even when a target was asked for.
  if (!m.has_platforms && m.top_level) return *m.top_level;
  if (target) {
    if (auto it = m.platforms.find(*target); it != m.platforms.end()) return it->second;
    // An explicit target does not fall back to the default keys.
    return fail(
        fmt::format("the platform `{}` was not found in the response `platforms` object", *target));
  }
  // The order of the keys is their priority: the first one present wins.
  for (const auto& key : default_keys) {
    if (auto it = m.platforms.find(key); it != m.platforms.end()) return it->second;
  }
  return fail(fmt::format(
      "None of the fallback platforms `{}` were found in the response `platforms` object",
      fmt::join(default_keys, ", ")));
}

}  // namespace runtime::updater
