// A window whose web process ended gets its page back, as a browser's "page
// crashed" would: the page is loaded again in a new process. A process that
// ends again soon after is not started over and over: the window shows the
// start page's address with a note and a way back.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "gtk_platform.hpp"
#include "runtime/log.hpp"

namespace runtime::detail {

namespace {

constexpr std::string_view log_target = "runtime::webview";
// A second end within this long of the first is not reloaded.
constexpr auto again_within = std::chrono::seconds(10);

std::string_view reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated";
  }
  return "ended";
}

// No script, nothing from outside: the start page's address, so that its link
// is an application page's.
std::string note_page(std::string_view reason, const std::string& start) {
  const gtk::GCharPtr escaped(g_markup_escape_text(start.c_str(), -1));
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Page stopped</title></head>"
      "<body style=\"font-family:sans-serif;margin:48px;\"><h1>The page stopped</h1>"
      "<p>Its web process {} twice in a short time.</p>"
      "<p><a href=\"{}\">Start again</a></p></body></html>",
      reason, escaped.get());
}

}  // namespace

void recover_web_process(WindowNative& window, WebKitWebProcessTerminationReason reason) {
  if (window.webview == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  const bool again = window.web_process_ended && now - *window.web_process_ended < again_within;
  window.web_process_ended = now;
  const char* shown = webkit_web_view_get_uri(window.webview);
  const std::string uri = shown != nullptr && *shown != '\0' ? shown : window.start_uri;
  if (again) {
    log::error(log_target, fmt::format("[webview] web process of window `{}` {} again: url={}; "
                                       "showing the start page",
                                       window.label, reason_text(reason), uri));
    webkit_web_view_load_alternate_html(window.webview,
                                        note_page(reason_text(reason), window.start_uri).c_str(),
                                        window.start_uri.c_str(), nullptr);
    return;
  }
  log::error(log_target, fmt::format("[webview] web process of window `{}` {}: url={}; reloading",
                                     window.label, reason_text(reason), uri));
  if (shown != nullptr && *shown != '\0') {
    webkit_web_view_reload(window.webview);
  } else {
    webkit_web_view_load_uri(window.webview, window.start_uri.c_str());
  }
}

}  // namespace runtime::detail
