// Bench only: when VELMOR_BENCH_DOM names a file, SIGUSR1 writes the view's
// document (outerHTML) there, so the startup driver can check that the program
// and the reference show the same page. Without the variable nothing is set up
// and the signal keeps its default action.
#pragma once

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>

namespace bench_page_dump {

inline void on_document(GObject* source, GAsyncResult* result, gpointer /*data*/) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  gchar* text = value != nullptr ? jsc_value_to_string(value) : g_strdup("");
  if (error != nullptr) {
    g_warning("bench: cannot read the document: %s", error->message);
    g_error_free(error);
  }
  // The file appears whole: the driver waits for its name.
  const char* path = std::getenv("VELMOR_BENCH_DOM");
  gchar* temporary = g_strconcat(path, ".part", nullptr);
  if (g_file_set_contents(temporary, text, -1, nullptr) == FALSE ||
      g_rename(temporary, path) != 0) {
    g_warning("bench: cannot write %s", path);
  }
  g_free(temporary);
  g_free(text);
  if (value != nullptr) g_object_unref(value);
}

inline gboolean on_signal(gpointer view) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "document.documentElement.outerHTML",
                                      -1, nullptr, nullptr, nullptr, on_document, nullptr);
  return G_SOURCE_CONTINUE;
}

// The view lives until the process ends.
inline void watch(WebKitWebView* view) {
  if (std::getenv("VELMOR_BENCH_DOM") == nullptr) return;
  g_unix_signal_add(SIGUSR1, on_signal, view);
}

}  // namespace bench_page_dump
