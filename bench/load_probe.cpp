// Linked into the benchmark variant only. When VELMOR_BENCH_LOADED names a file
// (a FIFO is best), the line "loaded <ns>" is written to it once the first
// window's page has finished loading; <ns> is CLOCK_MONOTONIC in nanoseconds, so
// the reader can compare it with its own clock whatever the delivery delay.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "../linux/gtk_platform.hpp"
#include "page_dump.hpp"

namespace runtime::detail {

namespace {

void report_loaded() {
  static bool reported = false;
  const char* path = std::getenv("VELMOR_BENCH_LOADED");
  if (reported || path == nullptr) return;
  reported = true;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  const std::string line = "loaded " + std::to_string(ns) + "\n";
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One short write: atomic on a FIFO, so the reader never sees half a line.
  if (write(fd, line.data(), line.size()) < 0) g_warning("bench: cannot write to %s", path);
  close(fd);
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer /*data*/) {
  if (event == WEBKIT_LOAD_FINISHED) report_loaded();
}

// VELMOR_BENCH_WEBVIEW, as in minimal_webview: settings whose memory the
// startup benchmark measures.
bool wants(std::string_view setting) {
  const char* list = std::getenv("VELMOR_BENCH_WEBVIEW");
  if (list == nullptr) return false;
  const std::string text = std::string(",") + list + ",";
  return text.find("," + std::string(setting) + ",") != std::string::npos;
}

void watch(const std::shared_ptr<AppInner>& /*app*/, WindowNative& window) {
  if (wants("document-viewer")) {
    webkit_web_context_set_cache_model(webkit_web_view_get_context(window.webview),
                                       WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(window.webview);
  if (wants("hw-never")) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else if (wants("hw-always")) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  g_signal_connect(window.webview, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  bench_page_dump::watch(window.webview);
}

const bool registered = [] {
  set_view_created_hook(watch);
  return true;
}();

}  // namespace

}  // namespace runtime::detail
