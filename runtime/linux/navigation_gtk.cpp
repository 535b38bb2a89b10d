// A window's top-level page stays on the application's pages: navigations
// elsewhere are cancelled before any request. Frames inside a page load as the
// page asks.
#include <libsoup/soup.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../src/top_frame_rules.hpp"
#include "glib_error.hpp"
#include "gtk_platform.hpp"
#include "runtime/access.hpp"
#include "runtime/log.hpp"
#include "runtime/sockets.hpp"
#include "runtime/url.hpp"
#include "scheme_response.hpp"

namespace runtime::detail {

namespace {

using access::Navigation;

constexpr std::string_view log_target = "runtime::navigation";
constexpr std::string_view download_target = "runtime::download";

// A response the engine would hand to its download machinery: an attachment,
// or a type no frame can show.
bool is_download(WebKitResponsePolicyDecision* decision) {
  if (webkit_response_policy_decision_is_mime_type_supported(decision) == FALSE) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers =
      response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  char* disposition = nullptr;
  if (headers == nullptr ||
      soup_message_headers_get_content_disposition(headers, &disposition, nullptr) == FALSE) {
    return false;
  }
  const gtk::GCharPtr held(disposition);
  return g_ascii_strcasecmp(disposition, "attachment") == 0;
}

NavigationSources::Entry take_source(const WindowNative& w, std::string_view url) {
  return take_source(w.app->platform->navigation_sources, url, SourceClock::now());
}

// A top-level navigation the window does not follow. An outside web address
// opens where the user browses, but only for a frame that may open links, with
// a user gesture, and a few at a time.
void report_refused(const WindowNative& w, const std::string& url, Navigation kind,
                    const NavigationSources::Entry& source) {
  if (kind != Navigation::External) {
    log::info(log_target, "[navigation] cancelled: url=" + url::redact(url));
    return;
  }
  const std::string origin = source.origin.empty() ? "unknown" : source.origin;
  if (!source.may_open) {
    log::warn(log_target, "[navigation] not opened: url=" + url::redact(url) + " origin=" + origin +
                              (source.gesture ? "" : " without a user gesture"));
    return;
  }
  Platform& platform = *w.app->platform;
  if (!take_opener_slot(platform.opener_budget, SourceClock::now())) {
    log::warn(log_target, "[navigation] not opened, too many at once: url=" + url::redact(url));
    return;
  }
  log::warn(log_target, "[navigation] not opened in the window: url=" + url::redact(url));
  auto app = platform.self.lock();
  if (app && app->on_external_navigation) app->on_external_navigation(AppHandle(app), url);
}

// What the engine tells of the document that started a navigation.
NavigationSources::Entry source_of(const WindowNative& w, WebKitNavigationAction* action) {
  NavigationSources::Entry source;
  source.origin = referer_origin(webkit_navigation_action_get_request(action));
  source.gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  source.may_open = source.gesture && !source.origin.empty() &&
                    origin_allowed(*w.app, w, source.origin, "open_external_link");
  source.noted = SourceClock::now();
  return source;
}

// Whether a top-level load of an application page, about to be shown, was
// asked for by a frame that may not move the window. A document that leaves
// out its Referer may still go within the shown page's origin, or anywhere
// from the embedded page, which frames nothing.
bool move_refused(const WindowNative& w, WebKitURIRequest* request, const std::string& url,
                  std::string& origin) {
  origin = referer_origin(request);
  if (!origin.empty()) return !origin_allowed(*w.app, w, origin);
  const std::string& shown = w.shown_origin;
  return !shown.empty() && shown != w.app->context.access.local_origin &&
         url::origin_of(url) != shown;
}

Navigation decide(const WindowNative& w, const char* url) {
  return access::top_navigation(w.app->context.access, url != nullptr ? url : "");
}

// An application page's address is only as good as the user who serves it: a
// port that another user holds is no page of ours.
bool served_by_user(const WindowNative& w, const std::string& url) {
  return access::served_by_user(w.app->context.access, url::origin_of(url),
                                sockets::listener_owner);
}

void report_not_served(const std::string& url) {
  log::warn(log_target,
            "[navigation] not shown: no socket of this user serves url=" + url::redact(url));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& w = *static_cast<WindowNative*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string url = uri != nullptr ? uri : "";
    if (is_download(response)) {
      // In any frame: what the engine would save instead of showing is not saved.
      webkit_policy_decision_ignore(decision);
      log::warn(download_target, "[download] cancelled: origin=" + request_origin(request) +
                                     " url=" + url::redact(url));
      return TRUE;
    }
    if (!w.navigation_guard ||
        webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE) {
      return FALSE;
    }
    // The last line: a top-level document that got past everything else is not shown.
    if (decide(w, uri) == Navigation::Stay) {
      std::string origin;
      if (move_refused(w, request, url, origin)) {
        log::warn(log_target, "[navigation] not followed: url=" + url::redact(url) +
                                  " origin=" + (origin.empty() ? "unknown" : origin));
      } else {
        // The socket may have changed hands since the navigation was decided.
        if (served_by_user(w, url)) return FALSE;
        report_not_served(url);
      }
    }
    webkit_policy_decision_ignore(decision);  // reported as the load fails
    return TRUE;
  }
  if (!w.navigation_guard) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  const Navigation kind = decide(w, uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page opens windows.
    webkit_policy_decision_ignore(decision);
    if (kind != Navigation::Stay) report_refused(w, url, kind, source_of(w, action));
    return TRUE;
  }
  if (kind == Navigation::Stay) {
    if (served_by_user(w, url)) return FALSE;
    // Not knowing the frame, no frame goes there either: nothing of the window,
    // and none of its cookies, reaches another user's server this way.
    report_not_served(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Whether this turns out to be the top frame's is known only when its load fails.
  if (kind == Navigation::External) {
    note_source(w.app->platform->navigation_sources, url, source_of(w, action));
  }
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
  if (!top_redirect) report_refused(w, url, kind, take_source(w, url));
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
  report_refused(w, url, kind, take_source(w, url));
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
