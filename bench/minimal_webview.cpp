// The reference for the startup benchmark: the least a GTK + WebKitGTK program
// needs to show the embedded page in an 800 x 600 window, served from a custom
// scheme like the program does. It reports "loaded <ns>" (CLOCK_MONOTONIC) to
// the file named by VELMOR_BENCH_LOADED when the page has finished loading.
//
// The page draws its card only inside the shell, so a user script stands in
// for the shell object: it answers the page's start-up calls as the program
// does without a backend, from the page itself, with no bridge behind it.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "embedded.hpp"
#include "page_dump.hpp"
#include "runtime/assets.hpp"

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
  if (write(fd, line.data(), line.size()) < 0) g_warning("reference: cannot write to %s", path);
  close(fd);
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer /*data*/) {
  if (event == WEBKIT_LOAD_FINISHED) report_loaded();
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const runtime::assets::AssetSet*>(data);
  auto served = runtime::assets::serve(assets, webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(served->body.size()),
                                   served->mime.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// What the program answers with no backend: no port, its launch error (the text
// in VELMOR_BENCH_STARTUP_ERROR, which the driver sets to the program's), a
// failed relaunch; the close and tray calls succeed, and no event ever comes.
constexpr const char* stand_in_source = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VELMOR_SHELL__')) return;
  const error = @ERROR@;
  const answers = { __proto__: null, backend_port: null, backend_startup_error: error,
                    set_tray_labels: null, ack_close: null, minimize_to_tray: null,
                    quit_app: null };
  class Channel {
    constructor() { this.id = Math.floor(Math.random() * 2 ** 53); this.onmessage = () => {}; }
  }
  const invoke = (name) => {
    if (name === 'restart_backend') return Promise.reject(error);
    if (name in answers) return Promise.resolve(answers[name]);
    return Promise.reject(`Command ${name} not found`);
  };
  const done = () => Promise.resolve();
  Object.defineProperty(window, '__VELMOR_SHELL__', { value: Object.freeze({
    invoke,
    listen: () => Promise.resolve(done),
    emit: done,
    emitTo: done,
    Channel,
    metadata: Object.freeze({ windowLabel: 'main' }),
  }) });
})();)JS";

std::string stand_in_script() {
  const char* error = std::getenv("VELMOR_BENCH_STARTUP_ERROR");
  const std::string text = error != nullptr ? error : "backend executable not found";
  std::string source = stand_in_source;
  source.replace(source.find("@ERROR@"), 7, nlohmann::json(text).dump());
  return source;
}

// VELMOR_BENCH_WEBVIEW, a comma-separated list, changes settings that cost or
// save memory, for the startup benchmark to measure: "document-viewer" (cache
// model), "hw-never", "hw-always" (hardware-acceleration policy).
bool wants(std::string_view setting) {
  const char* list = std::getenv("VELMOR_BENCH_WEBVIEW");
  if (list == nullptr) return false;
  const std::string text = std::string(",") + list + ",";
  return text.find("," + std::string(setting) + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  runtime::assets::AssetSet assets = velmor_embedded_assets();

  WebKitWebContext* context = webkit_web_context_get_default();
  // Web content in the engine's bubblewrap sandbox, as the program runs it
  // where bubblewrap can start: what the sandbox costs is the engine's.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "velmor", on_request, &assets, nullptr);
  // The same kind of scheme as the program's: secure and CORS-enabled.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "velmor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmor");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Minimal WebView");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  if (wants("document-viewer")) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(stand_in_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  if (wants("hw-never")) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else if (wants("hw-always")) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  bench_page_dump::watch(WEBKIT_WEB_VIEW(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velmor://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
