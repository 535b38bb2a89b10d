#pragma once
// Shared by the window and webview operations: which window a call means.

#include <memory>
#include <string>

#include "gtk_platform.hpp"

namespace runtime::detail {

// The window named by the optional "label" argument, else the caller's own;
// rejects the call and gives null when there is none.
inline WindowNative* target_window(const std::shared_ptr<AppInner>& app, Invoke& invoke) {
  auto label = invoke.optional_arg<std::string>("label");
  if (!label) {
    invoke.reject(label.error().message);
    return nullptr;
  }
  const std::string& name = label->value_or(invoke.window_label);
  auto it = app->platform->windows.find(name);
  if (it == app->platform->windows.end() || it->second->window == nullptr) {
    invoke.reject("window not found: " + name);
    return nullptr;
  }
  return it->second.get();
}

// An operation answering fn(window) for the target window.
template <class F>
Operation on_window(F fn) {
  return [fn](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    if (WindowNative* w = target_window(app, invoke)) invoke.resolve(fn(*w));
  };
}

// Whether the window is on a Wayland display, where a client learns nothing of
// the desktop's global coordinates: not where its window is, nor the pointer.
bool on_wayland(const WindowNative& window);

// on_window for an answer in the desktop's global coordinates; on Wayland it is
// "not supported on this platform" rather than a made-up position.
template <class F>
Operation in_global_coordinates(F fn) {
  return [fn](const std::shared_ptr<AppInner>& app, Invoke& invoke) {
    WindowNative* w = target_window(app, invoke);
    if (w == nullptr) return;
    if (on_wayland(*w)) return invoke.reject(std::string(not_supported_here));
    invoke.resolve(fn(*w));
  };
}

}  // namespace runtime::detail
