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
#include "../src/platform.hpp"
#include "gobject_ptr.hpp"

namespace runtime::detail {

struct WindowNative {
  std::string label;
  AppInner* app = nullptr;
  GtkWindow* window = nullptr;  // owned by GTK; null once destroyed
  WebKitWebView* webview = nullptr;
  // Page listeners by event; a navigation drops them.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
};

struct Platform {
  AppInner* app = nullptr;
  std::weak_ptr<AppInner> self;
  GtkApplication* gtk_app = nullptr;
  gtk::GObjectPtr<WebKitWebContext> web_context;
  std::map<std::string, std::shared_ptr<WindowNative>, std::less<>> windows;  // main thread only
  bool started = false;
  bool exiting = false;
  int exit_code = 0;
};

void emit_run_event(const std::shared_ptr<AppInner>& app, RunEvent& event);

// Creates the windows of the configuration; the first failure is the error.
Result<void> create_windows(const std::shared_ptr<AppInner>& app);
Result<void> create_window(const std::shared_ptr<AppInner>& app, const WindowConfig& config);
void register_asset_scheme(Platform& platform, WebKitWebContext* context);
void register_bridge_scheme(Platform& platform, WebKitWebContext* context);
// The page bridge's script, for one window.
WebKitUserScript* bridge_script(const std::string& window_label);
WindowNative* window_of_view(Platform& platform, WebKitWebView* view);
// Calls a function of the page's shell object with two JSON arguments (main thread).
void call_shell(WebKitWebView* view, std::string_view function, const nlohmann::json& first,
                const nlohmann::json& second);
// Delivers an event to the listening pages of one window (main thread).
void deliver_event(WindowNative& window, std::string_view event, const nlohmann::json& payload);

// Operation groups of their own files, added by add_platform_operations.
void add_dialog_operations(OperationTable& table);
void add_webview_operations(OperationTable& table);

// Test builds may observe each webview as it is created.
using ViewCreatedHook = void (*)(const std::shared_ptr<AppInner>& app, WindowNative& window);
void set_view_created_hook(ViewCreatedHook hook);

}  // namespace runtime::detail
