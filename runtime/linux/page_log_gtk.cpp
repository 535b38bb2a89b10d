// Pages' lines for the log arrive through a script message handler: the
// engine tells the handler only the view, so the view's top-level URI decides
// what a message may be (page_log.hpp).
#include <jsc/jsc.h>

#include "../src/page_log.hpp"
#include "gobject_ptr.hpp"
#include "gtk_platform.hpp"
#include "page_gtk.hpp"
#include "webkit_ptr.hpp"

namespace runtime::detail {
namespace {

// Runs for each message posted under the page log name; anything that is not a string, or that
// comes before the app, view or URI exists, is dropped silently.
void on_page_log(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                 gpointer data) {
  const auto* native = static_cast<WindowNative*>(data);
  if (native->app == nullptr || native->webview == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || jsc_value_is_string(value) == FALSE) return;
  // The converted string is a new allocation that GCharPtr frees, while the URI below still
  // belongs to the view.
  const gtk::GCharPtr posted(jsc_value_to_string(value));
  const gchar* uri = webkit_web_view_get_uri(native->webview);
  if (posted == nullptr || uri == nullptr) return;
  if (auto record =
          page_log_record(posted.get(), uri, native->app->context.names, native->console_to_log)) {
    log::write(record->level, record->target, record->message);
  }
}

}  // namespace

void attach_page_log(WindowNative& native, WebKitUserContentManager* content,
                     const WindowConfig& config, const Names& names) {
  // An empty name turns the whole feature off, the console script included, even if the config
  // asks for it.
  if (names.page_log.empty()) return;
  native.console_to_log = config.console_to_log;
  const std::string signal = "script-message-received::" + names.page_log;
  // The detail limits the signal to one handler name: "log" would give
  // "script-message-received::log". Connecting before registering means no message can arrive
  // unheard. Only a plain pointer to native is kept, so it must outlive the connection.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_page_log), &native);
  webkit_user_content_manager_register_script_message_handler(content, names.page_log.c_str());
  if (!config.console_to_log) return;
  // Injected at document start, so the script runs before the page's own; the null lists leave it
  // unrestricted by URL.
  const gtk::UserScriptPtr script(webkit_user_script_new(
      console_forward_script(names).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace runtime::detail
