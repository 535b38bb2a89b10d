#pragma once
// The GTK backend's private records.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "../src/bridge.hpp"
#include "../src/frame_links.hpp"
#include "../src/platform.hpp"
#include "gobject_ptr.hpp"
#include "webkit_ptr.hpp"

namespace runtime::detail {

struct WindowNative {
  std::string label;
  AppInner* app = nullptr;
  GtkWindow* window = nullptr;  // owned by GTK; null once destroyed
  WebKitWebView* webview = nullptr;
  // The event links of the documents shown; a new top-level document drops them.
  FrameLinks links;
  // Whether the top-level document shown may use the bridge (its URL, as committed).
  bool top_allowed = false;
  // Whether top-level navigations are held to the application's pages. Test
  // builds may lift it to show what the bridge refuses on its own.
  bool navigation_guard = true;
  // Whether the engine's own rule keeps the top frame on those pages, so that
  // navigation decisions, which do not tell frames apart, can let frames load.
  bool top_frame_rule = false;
  // A redirect of the top-level load to a page it may not show, until that load fails.
  std::string refused_redirect;
  // What the top-level page made: images, menus, tray icons.
  PageResources resources;
};

struct Platform {
  AppInner* app = nullptr;
  std::weak_ptr<AppInner> self;
  gtk::GObjectPtr<GtkApplication> gtk_app;  // while the loop runs
  gtk::GObjectPtr<WebKitWebContext> web_context;
  std::map<std::string, std::shared_ptr<WindowNative>, std::less<>> windows;  // main thread only
  gtk::UserContentFilterPtr top_frame_filter;
  guint link_sweep = 0;  // the timer that keeps event links fresh, while there are any
  bool started = false;
  bool exiting = false;
  int exit_code = 0;
  // process.restart: the program starts again once the loop has ended; the
  // call that asked is held, unanswered, until then.
  bool restart = false;
  Responder restart_call;
  bool instance_released = false;  // the exit has begun: a new start no longer reaches us
};

// The application registered on the session bus: the one instance, once a
// leaving one has ended, or the way to reach the running one (remote_owner: its
// unique name on the bus).
struct Instance {
  gtk::GObjectPtr<GtkApplication> gtk_app;
  std::string remote_owner;
};
Instance start_instance(const std::string& identifier);
// After a remote start handed its activation over: whether the instance it
// reached was leaving, so the start is lost unless it runs again.
bool reached_a_leaving_instance(GtkApplication* gtk_app, const std::string& identifier,
                                const std::string& remote_owner);
void wait_for_leaving_instance(GtkApplication* gtk_app, const std::string& identifier);
// Main: gives up the identifier's name and holds the leaving one until the end.
void release_instance(Platform& platform, const std::string& identifier);

void emit_run_event(const std::shared_ptr<AppInner>& app, RunEvent& event);

// Creates the windows of the configuration; the first failure is the error.
Result<void> create_windows(const std::shared_ptr<AppInner>& app);
Result<void> create_window(const std::shared_ptr<AppInner>& app, const WindowConfig& config);
void register_asset_scheme(Platform& platform, WebKitWebContext* context);
void register_bridge_scheme(Platform& platform, WebKitWebContext* context);
WindowNative* window_of_view(Platform& platform, WebKitWebView* view);
// Delivers an event, or a Channel message, to the event links of one window
// whose documents may still hear it (main thread).
void deliver_event(const AccessPolicy& policy, WindowNative& window, std::string_view event,
                   const nlohmann::json& payload);
void deliver_message(const AccessPolicy& policy, WindowNative& window, const Channel& channel,
                     const nlohmann::json& message);
// A new top-level document (or none): the old documents' links go.
void drop_links(WindowNative& window);
// 32 random hexadecimal digits from the system's random source.
std::string random_token();

// Holds the window's top-level page to the application's pages.
void guard_navigation(const std::shared_ptr<AppInner>& app, WindowNative& window);
void start_top_frame_rule(Platform& platform, const AccessPolicy& policy,
                          const std::string& folder);

// Operation groups of their own files, added by add_platform_operations.
void add_dialog_operations(OperationTable& table);
void add_webview_operations(OperationTable& table);

// Test builds may observe each webview as it is created.
using ViewCreatedHook = void (*)(const std::shared_ptr<AppInner>& app, WindowNative& window);
void set_view_created_hook(ViewCreatedHook hook);
// ... and each call that passed the access check, before it runs.
using CallHook = void (*)(const std::shared_ptr<AppInner>& app, const Invoke& invoke);
void set_call_hook(CallHook hook);

}  // namespace runtime::detail
