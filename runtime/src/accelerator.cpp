/*
 * Turns accelerator text into modifier flags and one canonical key name, and writes such a value
 * back as text. The parser splits at plus signs, reads the tokens before the last as modifiers and
 * looks the last one up as the key; a part it cannot place fails the whole text. Because aliases
 * collapse during parsing and the writer uses a fixed modifier order, different spellings of one
 * shortcut give equal values and the same text.
 */
#include "accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace runtime::detail {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Aliases must be in lower case, since key_name lowers the token before comparing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> named_keys{{
    {"enter", "Enter"},
    {"return", "Enter"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"space", "Space"},
    {"tab", "Tab"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"up", "Up"},
    {"arrowup", "Up"},
    {"down", "Down"},
    {"arrowdown", "Down"},
    {"left", "Left"},
    {"arrowleft", "Left"},
    {"right", "Right"},
    {"arrowright", "Right"},
    {"plus", "+"},
    {"minus", "-"},
}};

constexpr std::string_view punctuation = "+-=,./;'[]\\`";

// The key's canonical name, or empty for a name that is no key.
std::string key_name(std::string_view token) {
  if (token.size() == 1) {
    const auto c = static_cast<unsigned char>(token[0]);
    if (std::isalpha(c) != 0) return {static_cast<char>(std::toupper(c))};
    if (std::isdigit(c) != 0 || punctuation.find(token[0]) != std::string_view::npos) {
      return std::string(token);
    }
    return {};
  }
  const std::string name = lower(token);
  for (const auto& [alias, canonical] : named_keys) {
    if (name == alias) return std::string(canonical);
  }
  // Single characters were handled above, so at least one digit follows the "f" and at most two
  // do; std::stoi can neither throw nor overflow.
  if (name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int n = std::stoi(name.substr(1));
    // "f12" gives "F12", while "f0", "f05" and "f25" are refused.
    if (n >= 1 && n <= 24 && name[1] != '0') return "F" + std::to_string(n);
  }
  return {};
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return fail("invalid accelerator \"" + std::string(text) + "\": " + std::string(why));
  };
  if (text.empty()) return invalid("empty");
  // The key "+" is the last token: "Ctrl++" or "+" alone.
  std::vector<std::string_view> tokens;
  std::string_view rest = text;
  std::string_view plus_key;
  // The plus key is cut off before splitting, together with its separator: "Ctrl++" leaves "Ctrl"
  // to split, and "+" alone leaves nothing.
  if (rest == "+" || rest.ends_with("++")) {
    plus_key = "+";
    rest.remove_suffix(rest == "+" ? 1 : 2);
  }
  while (!rest.empty()) {
    const std::size_t end = rest.find('+');
    tokens.push_back(rest.substr(0, end));
    if (tokens.back().empty()) return invalid("has an empty part");
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
    // "Ctrl+" ends up here: after its separator is removed no key remains.
    if (rest.empty()) return invalid("ends with \"+\"");
  }
  if (!plus_key.empty()) tokens.push_back(plus_key);
  Accelerator acc;
  // Stops before the last token, which is the key. There is always one, because the text was not
  // empty.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string m = lower(tokens[i]);
    bool* flag = nullptr;
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      flag = &acc.ctrl;
    } else if (m == "cmd" || m == "command" || m == "super" || m == "meta") {
      flag = &acc.super;
    } else if (m == "shift") {
      flag = &acc.shift;
    } else if (m == "alt" || m == "option") {
      flag = &acc.alt;
    } else {
      return invalid("unknown modifier \"" + std::string(tokens[i]) + "\"");
    }
    // Aliases share a flag, so "Ctrl+Control+S" counts as a repeat.
    if (*flag) return invalid("repeats a modifier");
    *flag = true;
  }
  acc.key = key_name(tokens.back());
  if (acc.key.empty()) return invalid("unknown key \"" + std::string(tokens.back()) + "\"");
  return acc;
}

// The order is fixed whatever the input had: "shift+ctrl+s" comes back as "Ctrl+Shift+S".
std::string accelerator_text(const Accelerator& a) {
  std::string out;
  if (a.ctrl) out += "Ctrl+";
  if (a.super) out += "Super+";
  if (a.alt) out += "Alt+";
  if (a.shift) out += "Shift+";
  return out + a.key;
}

}  // namespace runtime::detail
