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

}  // namespace runtime::detail
