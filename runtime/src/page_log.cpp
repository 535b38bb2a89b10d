/*
 * Turns the JSON a page posts into log records, and builds the script that posts console output in
 * that form. page_log_record checks the three string fields, flattens the text to one bounded
 * line, then picks level and target by kind. The script writes the same kind, level and text
 * fields, so the two must change together.
 */
#include "page_log.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "runtime/endpoints.hpp"
#include "runtime/utf8.hpp"

namespace runtime::detail {
namespace {

// A page's line is cut here: the log is not a place for whole documents.
constexpr std::size_t kMaxChars = 2000;

// One line, cut: a page's text cannot start a record of its own in the log.
std::string one_line(std::string_view text) {
  // The cut comes before the escaping, so the result can be longer than the limit: a line break
  // counts as one character here and becomes two.
  const std::string_view kept = utf8::first_scalars(text, kMaxChars);
  std::string out;
  out.reserve(kept.size());
  for (const char c : kept) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  if (kept.size() < text.size()) out += "…";
  return out;
}

bool is_console_level(const std::string& level) {
  return level == "debug" || level == "log" || level == "info" || level == "warn" ||
         level == "error";
}

}  // namespace

std::optional<PageLogRecord> page_log_record(std::string_view posted, std::string_view page_uri,
                                             const Names& names, bool console_to_log) {
  // Parsing without exceptions: bad JSON gives a discarded value, which is no object and so ends
  // at the next check.
  const nlohmann::json message = nlohmann::json::parse(posted, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto kind = message.find("kind");
  const auto level = message.find("level");
  const auto text = message.find("text");
  if (kind == message.end() || !kind->is_string() || level == message.end() ||
      !level->is_string() || text == message.end() || !text->is_string()) {
    return std::nullopt;
  }
  const std::string body = one_line(utf8::decode_lossy(text->get<std::string>()));
  if (*kind == "console") {
    // A console "error" still becomes a Debug record; its own level survives only in the bracketed
    // prefix.
    if (!console_to_log || !is_console_level(level->get<std::string>())) return std::nullopt;
    return PageLogRecord{log::Level::Debug, kConsoleLogTarget,
                         fmt::format("[{}] {}: {}", level->get<std::string>(), page_uri, body)};
  }
  if (*kind != "page") return std::nullopt;
  // Only the embedded page reports in its own words.
  const std::string embedded = app_origin(names) + "/";
  // The slash at the end of the prefix keeps out an origin that merely begins with the same
  // characters.
  if (!page_uri.starts_with(embedded)) return std::nullopt;
  log::Level at = log::Level::Info;
  if (*level == "error") {
    at = log::Level::Error;
  } else if (*level == "warn") {
    at = log::Level::Warn;
  } else if (*level != "info") {
    return std::nullopt;
  }
  return PageLogRecord{at, kPageLogTarget, body};
}

std::string console_forward_script(const Names& names) {
  // Dumped as JSON, the name is a quoted and escaped script string, fit to stand as the index at
  // {0}. The doubled braces in the script are fmt's escapes for single ones.
  const std::string handler = nlohmann::json(names.page_log).dump();
  // post and stringify are taken once at the start, so a page that replaces them later does not
  // change what is sent. A failure inside send is swallowed, and the original console function
  // still runs with its own this and arguments.
  return fmt::format(R"JS((() => {{
  const handlers = window.webkit && window.webkit.messageHandlers;
  const target = handlers && handlers[{0}];
  if (!target) return;
  const post = target.postMessage.bind(target);
  const stringify = JSON.stringify;
  const show = (value) => {{
    if (typeof value === 'string') return value;
    if (value instanceof Error) return String(value.stack || value);
    try {{ const text = stringify(value); return text === undefined ? String(value) : text; }}
    catch (_) {{ return String(value); }}
  }};
  const send = (level, values) => {{
    try {{ post(stringify({{ kind: 'console', level, text: values.map(show).join(' ') }})); }}
    catch (_) {{}}
  }};
  for (const level of ['debug', 'log', 'info', 'warn', 'error']) {{
    const original = console[level];
    if (typeof original !== 'function') continue;
    console[level] = function (...values) {{
      send(level, values);
      return original.apply(this, values);
    }};
  }}
  window.addEventListener('error', (e) => {{
    send('error', ['uncaught: ' + e.message + ' at ' + e.filename + ':' + e.lineno]);
  }});
  window.addEventListener('unhandledrejection', (e) => {{
    send('error', ['unhandled rejection: ' + show(e.reason)]);
  }});
}})();
)JS",
                     handler);
}

}  // namespace runtime::detail
