// Decoding a bridge call: pure, so it can be tested and fuzzed away from the
// engine that delivers the requests.
#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "bridge.hpp"
#include "runtime/utf8.hpp"

namespace runtime {

// Decoding links on its own, without the platform backend: the error texts and
// the argument readers live here.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  // Only the command is shortened; the key and the reason appear in full.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, detail::shown_command(command),
                     reason);
}

// Reads a channel from an argument object that holds its id under channel_key. A missing or null
// argument gets its own message; every other malformed shape is "expected a Channel".
Result<Channel> Invoke::channel_arg(std::string_view key) const {
  // Arguments that are not an object are treated as lacking the key, so they give the missing-key
  // error.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || it->is_null()) {
    return fail(invalid_args(key, command, "missing required key " + std::string(key)));
  }
  // A value that is not an object, or an empty channel_key, leaves id at the end iterator, which
  // the next test refuses.
  auto id = it->is_object() && !channel_key.empty() ? it->find(channel_key) : it->end();
  // The id must be a non-negative integer: 7 passes, while -1, 7.0 and "7" are refused. The sign
  // is examined only for values stored as signed, since large unsigned ones might not fit in
  // int64.
  if (!it->is_object() || id == it->end() || !id->is_number_integer() ||
      (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)) {
    return fail(invalid_args(key, command, "expected a Channel"));
  }
  // A frame of 0 means there is nowhere to deliver messages. It is tested last, so a malformed
  // argument is reported first.
  if (frame == 0) return fail(invalid_args(key, command, "the calling frame has no event link"));
  // The window and frame are taken from the call itself; the argument supplies only the id.
  return Channel{window_label, frame, id->get<std::uint64_t>()};
}

}  // namespace runtime

namespace runtime::detail {

namespace {

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

Error bad_name(std::string_view reason) {
  return fail(fmt::format("invalid command name: {}", reason));
}

Error bad_args(std::string_view command, std::string_view reason) {
  return fail(invalid_args("args", command, reason));
}

// Whether arrays and objects nest deeper than the limit, read off the text
// before anything is built from it: brackets inside strings do not count.
bool nested_deeper_than(std::string_view body, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : body) {
    if (in_string) {
      // A character after a backslash is skipped whatever it is, so an escaped quote does not end
      // the string and expose later brackets to the count.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[]]" passes and "[[[" returns true at the third bracket.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The first \u escape of a surrogate that is not one half of a pair, as
// written: JSON text may hold one, but no UTF-8 text can.
std::optional<std::string_view> lone_surrogate(std::string_view body) {
  const auto escape = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 6 > body.size() || body[at] != '\\' || body[at + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      auto digit = hex_value(body[i]);
      if (!digit) return std::nullopt;
      value = (value << 4U) | *digit;
    }
    return value;
  };
  for (std::size_t at = 0; at < body.size(); ++at) {
    if (body[at] != '\\') continue;
    auto value = escape(at);
    if (!value) {
      ++at;  // an escaped character, a backslash among them
      continue;
    }
    if (*value >= 0xD800 && *value <= 0xDBFF) {
      auto next = escape(at + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        at += 11;
        continue;
      }
    }
    if (*value >= 0xD800 && *value <= 0xDFFF) return body.substr(at, 6);
    at += 5;
  }
  return std::nullopt;
}

}  // namespace

std::string shown_command(std::string_view command) {
  // A name of exactly 64 bytes is shown whole. A longer one keeps at most 64 bytes plus the three
  // of the ellipsis.
  if (command.size() <= max_shown_command) return std::string(command);
  // Never half a UTF-8 sequence.
  const std::size_t cut = utf8::cut(command, max_shown_command);
  return std::string(command.substr(0, cut)) + "\xE2\x80\xA6";  // …
}

std::string not_allowed(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", shown_command(command));
}

std::string not_found(std::string_view command) {
  return fmt::format("Command {} not found", shown_command(command));
}

std::string body_unreadable(std::string_view command, std::string_view cause) {
  return fmt::format("Command {} refused: the request body could not be read: {}",
                     shown_command(command), cause);
}

Result<std::string> decode_command(std::string_view path) {
  // Only one slash is removed; further slashes become part of the name.
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string name;
  name.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Each digit is bounds-checked on its own, so a truncated escape such as "%4" is an error,
      // not a read past the end.
      auto hi = i + 1 < path.size() ? hex_value(path[i + 1]) : std::nullopt;
      auto lo = i + 2 < path.size() ? hex_value(path[i + 2]) : std::nullopt;
      if (!hi || !lo) return bad_name("a bad percent escape");
      // For "%41" the digits 4 and 1 combine to 0x41, the letter A. The loop's own increment then
      // completes the step over all three characters.
      c = static_cast<char>((*hi << 4U) | *lo);
      i += 2;
    }
    // Tested after decoding, so a raw NUL and "%00" are both refused.
    if (c == '\0') return bad_name("a NUL byte");
    name.push_back(c);
  }
  if (name.empty()) return bad_name("empty");
  // The whole name is checked once decoded, because one character can span several escapes, as in
  // "%C3%A9".
  if (!utf8::is_valid(name)) return bad_name("not UTF-8");
  return name;
}

Result<nlohmann::json> decode_args(std::string_view command, std::string_view body) {
  if (body.size() > max_call_body) {
    return bad_args(command, "the arguments are larger than 16 MiB");
  }
  if (body.empty()) return nlohmann::json::object();
  const std::string not_object = "the arguments are not a JSON object";
  // JSON has no raw NUL anywhere; the parser would take one for the end of the text.
  if (body.find('\0') != std::string_view::npos) return bad_args(command, not_object);
  if (nested_deeper_than(body, max_call_depth)) {
    return bad_args(command,
                    fmt::format("the arguments are nested deeper than {} levels", max_call_depth));
  }
  try {
    auto args = nlohmann::json::parse(body.begin(), body.end());
    if (!args.is_object()) return bad_args(command, not_object);
    return args;
  } catch (const nlohmann::json::out_of_range&) {
    // The parser's only range error: a number too large for a double (1e400).
    return bad_args(command, "the arguments hold a number out of range");
  } catch (const nlohmann::json::parse_error&) {
    // Text no menu, file name or label could hold: say so rather than "not JSON".
    if (!utf8::is_valid(body)) return bad_args(command, "the arguments are not valid utf-8");
    if (auto lone = lone_surrogate(body)) {
      return bad_args(
          command, fmt::format("the arguments hold a lone surrogate {}: not valid utf-8", *lone));
    }
    return bad_args(command, not_object);
  }
}

}  // namespace runtime::detail
