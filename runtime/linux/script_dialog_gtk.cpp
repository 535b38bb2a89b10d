// Native dialogs that pages ask for: alert, confirm, prompt, print and HTTP
// authentication. The engine does not say which frame asks, so a frame that
// may use the bridge says so first, through the bridge (whose Origin the engine
// sets), just before its dialog; the dialog then names that frame's origin.
// Any other dialog gets the engine's default answer at once and is logged.
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../src/scheme_responses.hpp"
#include "gtk_platform.hpp"
#include "request_body.hpp"
#include "runtime/log.hpp"
#include "scheme_response.hpp"

namespace runtime::detail {

namespace {

constexpr std::string_view log_target = "runtime::dialog";
// An announced dialog that does not follow soon is not shown later.
constexpr auto grant_lifetime = std::chrono::seconds(2);
constexpr std::size_t max_dialog_body = std::size_t{1} << 20U;

std::string_view kind_name(WebKitScriptDialogType type) {
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      return "alert";
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      return "confirm";
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return "prompt";
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      return "beforeunload";
  }
  return "unknown";
}

// The announcement for this dialog, if the last one was for it; it is used up either way.
std::optional<std::string> granted_origin(WindowNative& w, std::string_view kind,
                                          std::string_view message) {
  auto grant = std::exchange(w.dialog_grant, std::nullopt);
  if (!grant || grant->kind != kind || grant->message != message ||
      DialogGrant::Clock::now() > grant->until) {
    return std::nullopt;
  }
  return std::move(grant->origin);
}

// One dialog on the screen and the engine's dialog it answers.
struct OpenDialog {
  gtk::ScriptDialogPtr dialog;
  GtkWidget* entry = nullptr;  // the prompt's, owned by the dialog
};

void on_response(GtkDialog* widget, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  const bool ok = response == GTK_RESPONSE_OK;
  WebKitScriptDialog* dialog = open->dialog.get();
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, ok ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      if (ok) {
        webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(open->entry)));
      }
      break;
    default:
      break;
  }
  gtk_widget_destroy(GTK_WIDGET(widget));
}

// However the dialog goes (answered, or with its window), the page gets its answer.
void on_dialog_destroyed(GtkWidget* /*widget*/, gpointer data) {
  delete static_cast<OpenDialog*>(data);
}

void show(WindowNative& w, WebKitScriptDialog* dialog, const std::string& origin) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* widget = gtk_message_dialog_new(
      w.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      alert ? GTK_BUTTONS_CLOSE : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // The frame's own origin, never the top page's address.
  gtk_window_set_title(GTK_WINDOW(widget), origin.c_str());
  auto* open = new OpenDialog{gtk::ScriptDialogPtr(webkit_script_dialog_ref(dialog))};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    open->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(open->entry),
                       webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
    gtk_container_add(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget))),
        open->entry);
  }
  if (!alert) gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  g_signal_connect(widget, "response", G_CALLBACK(on_response), open);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_dialog_destroyed), open);
  gtk_widget_show_all(widget);
}

gboolean on_script_dialog(WebKitWebView* /*view*/, WebKitScriptDialog* dialog, gpointer data) {
  auto& w = *static_cast<WindowNative*>(data);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Asked by the engine itself as a page is left, not by a frame's call.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  const std::string_view kind = kind_name(type);
  const char* message = webkit_script_dialog_get_message(dialog);
  auto origin = granted_origin(w, kind, message != nullptr ? message : "");
  if (!origin || w.window == nullptr) {
    // Left as it is, the dialog answers as dismissed: nothing, false, null.
    log::warn(log_target, "[dialog] not shown: kind=" + std::string(kind) + " for a refused frame");
    return TRUE;
  }
  show(w, dialog, *origin);
  return TRUE;
}

gboolean on_print(WebKitWebView* /*view*/, WebKitPrintOperation* /*operation*/, gpointer data) {
  auto& w = *static_cast<WindowNative*>(data);
  if (granted_origin(w, "print", "")) return FALSE;  // the engine's own print dialog
  log::warn(log_target, "[dialog] not shown: kind=print for a refused frame");
  return TRUE;
}

gboolean on_authenticate(WebKitWebView* /*view*/, WebKitAuthenticationRequest* request,
                         gpointer data) {
  auto& w = *static_cast<WindowNative*>(data);
  // A proxy's question is about the proxy, whichever frame's load met it.
  if (webkit_authentication_request_is_for_proxy(request) != FALSE) return FALSE;
  WebKitSecurityOrigin* asking = webkit_authentication_request_get_security_origin(request);
  const gtk::GCharPtr text(asking != nullptr ? webkit_security_origin_to_string(asking) : nullptr);
  if (asking != nullptr) webkit_security_origin_unref(asking);
  const std::string origin = text ? text.get() : "";
  if (!origin.empty() && origin_allowed(*w.app, w, origin)) return FALSE;
  webkit_authentication_request_cancel(request);
  log::warn(log_target, "[dialog] not shown: kind=authentication origin=" +
                            (origin.empty() ? std::string("unknown") : origin));
  return TRUE;
}

}  // namespace

void on_dialog_request(const std::shared_ptr<AppInner>& app, WebKitURISchemeRequest* request,
                       WindowNative* window, const std::string& origin) {
  const auto refuse = [&] {
    finish_request(request, bridge_response(origin, 403, R"("refused")"));
  };
  if (!app || window == nullptr || !request_frame_allowed(*app, *window, request, origin)) {
    return refuse();
  }
  gtk::GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  auto body = read_request_body(stream.get(), max_dialog_body);
  auto said = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  if (!said.is_object() || !said["kind"].is_string() || !said["message"].is_string())
    return refuse();
  window->dialog_grant =
      DialogGrant{origin, said["kind"].get<std::string>(), said["message"].get<std::string>(),
                  DialogGrant::Clock::now() + grant_lifetime};
  finish_request(request, bridge_response(origin, 200, "null"));
}

void guard_dialogs(WindowNative& window) {
  g_signal_connect(window.webview, "script-dialog", G_CALLBACK(on_script_dialog), &window);
  g_signal_connect(window.webview, "print", G_CALLBACK(on_print), &window);
  g_signal_connect(window.webview, "authenticate", G_CALLBACK(on_authenticate), &window);
}

}  // namespace runtime::detail
