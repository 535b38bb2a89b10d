#pragma once
// What an application handle points at. Private to the runtime.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "resources.hpp"
#include "runtime/app.hpp"

namespace runtime::detail {

struct Platform;  // the event loop and windows; absent in headless handles

struct AppInner {
  Context context;
  Paths paths;
  std::unique_ptr<AsyncRuntime> async;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  ResourceTable resources;  // what pages hold by handle

  InvokeHandler invoke;
  SetupHook setup;
  WindowEventHandler on_window_event;
  ExternalNavigationHandler on_external_navigation;
  RunEventHandler on_run_event;

  std::shared_ptr<Platform> platform;
  // The thread that runs the event loop, once App::run has started it.
  std::atomic<std::thread::id> main_thread;
};

}  // namespace runtime::detail
