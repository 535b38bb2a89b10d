#pragma once
// The GTK backend's private records.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "../src/bridge.hpp"
#include "../src/frame_links.hpp"
#include "../src/navigation_source.hpp"
#include "../src/platform.hpp"
#include "gobject_ptr.hpp"
#include "web_sandbox.hpp"
#include "webkit_ptr.hpp"

namespace runtime::detail {

// A frame's word, through the bridge, that its next native dialog is its own.
struct DialogGrant {
  using Clock = std::chrono::steady_clock;
  std::string origin;  // the engine's Origin of the frame that said it
  std::string kind;    // "alert", "confirm", "prompt" or "print"
  std::string message;
  Clock::time_point until;
};

struct WindowNative {
  std::string label;
  AppInner* app = nullptr;
  GtkWindow* window = nullptr;  // owned by GTK; null once destroyed
  WebKitWebView* webview = nullptr;
  // The event links of the documents shown; a new top-level document drops them.
  FrameLinks links;
  // Whether the top-level document shown may use the bridge (its URL, as committed).
  bool top_allowed = false;
  // Known to the window's frame script alone: its reports of where documents sit carry it.
  std::string frame_key;
  // Where the documents under the top-level one sit; a new top-level document drops them.
  FramePlaces places;
  // Whether top-level navigations are held to the application's pages. Test
  // builds may lift it to show what the bridge refuses on its own.
  bool navigation_guard = true;
  // Whether the engine's own rule keeps the top frame on those pages, so that
  // navigation decisions, which do not tell frames apart, can let frames load.
  bool top_frame_rule = false;
  // A redirect of the top-level load to a page it may not show, until that load fails.
  std::string refused_redirect;
  // The origin of the top-level document shown (as committed); empty before the first.
  std::string shown_origin;
  // The dialog a frame that may use the bridge announced last, until it comes.
  std::optional<DialogGrant> dialog_grant;
  // What the top-level page made: images, menus, tray icons.
  PageResources resources;
  // Whether the pages' console messages go to the log (development bundles).
  bool console_to_log = false;
  // The page the window opens with, and when its web process last ended.
  std::string start_uri;
  std::optional<std::chrono::steady_clock::time_point> web_process_ended;
};

struct Platform {
  AppInner* app = nullptr;
  std::weak_ptr<AppInner> self;
  gtk::GObjectPtr<GtkApplication> gtk_app;  // while the loop runs
  gtk::GObjectPtr<WebKitWebContext> web_context;
  SandboxProbe sandbox_probe;               // until the web context is made
  std::optional<std::string> sandbox_note;  // until the setup has installed the logger
  std::map<std::string, std::shared_ptr<WindowNative>, std::less<>> windows;  // main thread only
  gtk::UserContentFilterPtr top_frame_filter;
  // Where recent navigations came from, and the opener's recent starts for them.
  NavigationSources navigation_sources;
  OpenerBudget opener_budget;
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
bool reached_a_leaving_instance(const std::string& identifier, const std::string& remote_owner);
void wait_for_leaving_instance(const std::string& identifier);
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

// Cancels every download the engine starts by itself, in any view of context.
void refuse_engine_downloads(WebKitWebContext* context);
// The origin of the document that sent a request, as the engine tells it (a
// Blob's own origin, else the Referer's); "unknown" when it does not.
std::string request_origin(WebKitURIRequest* request);
// The origin of the request's Referer: which document asked, as far as the
// engine tells (a page may leave it out, never name another); empty without one.
std::string referer_origin(WebKitURIRequest* request);
// Whether a frame of this origin, in this window, gets the bridge at all (and,
// with a command, may call it): the bridge's own decision for a caller.
bool origin_allowed(const AppInner& app, const WindowNative& window, std::string_view origin,
                    std::string_view command = {});
// Whether the frame a bridge request came from may use the bridge: its place,
// as its frame script reported it, with every ancestor allowed.
bool request_frame_allowed(const AppInner& app, WindowNative& window,
                           WebKitURISchemeRequest* request, std::string_view origin);

// Native dialogs only for frames that announce them through the bridge first.
void guard_dialogs(WindowNative& window);
// The bridge's "/.dialog" request: a frame announces its next dialog.
void on_dialog_request(const std::shared_ptr<AppInner>& app, WebKitURISchemeRequest* request,
                       WindowNative* window, const std::string& origin);
// The window's web process ended: its page is loaded again, or, when the
// process ended shortly before too, the start page tells what happened.
void recover_web_process(WindowNative& window, WebKitWebProcessTerminationReason reason);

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
