// A window's top-level page stays on the application's pages: navigations
// elsewhere are cancelled before any request. Frames inside a page load as the
// page asks.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../src/top_frame_rules.hpp"
#include "glib_error.hpp"
#include "gtk_platform.hpp"
#include "runtime/access.hpp"
#include "runtime/log.hpp"
#include "runtime/url.hpp"
#include "scheme_response.hpp"

namespace runtime::detail {

namespace {

using access::Navigation;

constexpr std::string_view log_target = "runtime::navigation";

void report_refused(const WindowNative& w, const std::string& url, Navigation kind) {
  if (kind != Navigation::External) {
    log::info(log_target, "[navigation] cancelled: url=" + url::redact(url));
    return;
  }
  log::warn(log_target, "[navigation] not opened in the window: url=" + url::redact(url));
  // A web address outside the application opens where the user browses.
  auto app = w.app->platform->self.lock();
  if (app && app->on_external_navigation) app->on_external_navigation(AppHandle(app), url);
}

Navigation decide(const WindowNative& w, const char* url) {
  return access::top_navigation(w.app->context.access, url != nullptr ? url : "");
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& w = *static_cast<WindowNative*>(data);
  if (!w.navigation_guard) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The last line: a top-level document that got past everything else is not shown.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE)
      return FALSE;
    const char* url =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (decide(w, url) == Navigation::Stay) return FALSE;
    webkit_policy_decision_ignore(decision);  // reported as the load fails
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  const Navigation kind = decide(w, uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page opens windows.
    webkit_policy_decision_ignore(decision);
    if (kind != Navigation::Stay) report_refused(w, url, kind);
    return TRUE;
  }
  if (kind == Navigation::Stay) return FALSE;
  // A redirect of the top-level load shows its target as the view's address
  // already; the load then fails under its first address, which is an
  // application page, so the target is kept for the report.
  const char* shown = webkit_web_view_get_uri(view);
  const bool top_redirect =
      webkit_navigation_action_is_redirect(action) != FALSE && shown != nullptr && url == shown;
  if (top_redirect) w.refused_redirect = url;
  // This decision does not say which frame navigates. With the engine's rule
  // holding the top frame, frames may go where their page sends them; until it
  // is in place, nothing goes anywhere but to the application's pages.
  if (w.top_frame_rule) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (!top_redirect) report_refused(w, url, kind);
  return TRUE;
}

// A top-level load refused by the rule or the response decision: the page that
// was shown stays, without an error page.
gboolean on_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, gchar* failing_uri,
                        GError* error, gpointer data) {
  auto& w = *static_cast<WindowNative*>(data);
  std::string url = failing_uri != nullptr ? failing_uri : "";
  std::string redirect = std::exchange(w.refused_redirect, {});
  if (!w.navigation_guard) return FALSE;
  Navigation kind = decide(w, failing_uri);
  if (kind == Navigation::Stay) {
    // Any other failure of an application page shows the engine's error page.
    if (redirect.empty() || error == nullptr || error->domain != WEBKIT_POLICY_ERROR) return FALSE;
    url = std::move(redirect);
    kind = decide(w, url.c_str());
  }
  report_refused(w, url, kind);
  return TRUE;
}

void add_top_frame_rule(Platform& platform, WindowNative& w) {
  if (!platform.top_frame_filter || !w.navigation_guard || w.webview == nullptr ||
      w.top_frame_rule) {
    return;
  }
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(w.webview),
                                         platform.top_frame_filter.get());
  w.top_frame_rule = true;
}

void on_rule_saved(GObject* source, GAsyncResult* result, gpointer data) {
  auto& platform = *static_cast<Platform*>(data);
  // The reference start_top_frame_rule handed to the save.
  const gtk::GObjectPtr<WebKitUserContentFilterStore> store(
      WEBKIT_USER_CONTENT_FILTER_STORE(source));
  gtk::GErrorPtr error;
  gtk::UserContentFilterPtr filter(
      webkit_user_content_filter_store_save_finish(store.get(), result, gtk::out(error)));
  if (!filter) {
    log::error(log_target, gtk::glib_error(error.get(),
                                           "[navigation] the top-frame rule failed; "
                                           "frames of other sites will not load")
                               .message);
    return;
  }
  platform.top_frame_filter = std::move(filter);
  std::vector<std::shared_ptr<WindowNative>> windows;
  for (const auto& [label, window] : platform.windows) windows.push_back(window);
  for (const auto& window : windows) add_top_frame_rule(platform, *window);
}

}  // namespace

void start_top_frame_rule(Platform& platform, const AccessPolicy& policy,
                          const std::string& folder) {
  gtk::GObjectPtr<WebKitUserContentFilterStore> store(
      webkit_user_content_filter_store_new(folder.c_str()));
  const gtk::GBytesPtr source = gtk::take_bytes(top_frame_rules(policy));
  // The store's reference goes with the pending save, to its callback.
  webkit_user_content_filter_store_save(store.release(), "top-frame", source.get(), nullptr,
                                        on_rule_saved, &platform);
}

void guard_navigation(const std::shared_ptr<AppInner>& app, WindowNative& window) {
  if (window.navigation_guard) {
    // WebKit connects to a clicked link's host while the navigation is still
    // being decided; a link that never opens here must not reach its site.
    WebKitSettings* settings = webkit_web_view_get_settings(window.webview);
    const gtk::FeatureListPtr features(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
      if (std::string_view(webkit_feature_get_identifier(feature)) == "LinkPreconnect") {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
  }
  g_signal_connect(window.webview, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(window.webview, "load-failed", G_CALLBACK(on_load_failed), &window);
  add_top_frame_rule(*app->platform, window);
}

}  // namespace runtime::detail
