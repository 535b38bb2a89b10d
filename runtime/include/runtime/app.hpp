#pragma once
// The application: a builder that collects plug-ins, managed states, hooks and
// handlers, the built application, and the handle every module reaches it by.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/context.hpp"
#include "runtime/paths.hpp"
#include "runtime/result.hpp"
#include "runtime/window.hpp"

namespace runtime {

namespace detail {
struct AppInner;
[[noreturn]] void fatal(std::string_view message);
}  // namespace detail

// Copyable, sendable to any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppInner> inner);

  // A managed state; a type that was never managed is a fatal error.
  template <class T>
  T& state() const {
    void* found = find_state(typeid(T));
    if (found == nullptr) detail::fatal("state not managed: " + std::string(typeid(T).name()));
    return *static_cast<T*>(found);
  }

  [[nodiscard]] const Context& config() const;
  [[nodiscard]] const Paths& paths() const;
  [[nodiscard]] AsyncRuntime& async() const;
  [[nodiscard]] std::optional<Window> window(std::string_view label) const;

  // Runs the function on the main thread, later.
  void run_on_main(std::function<void()> fn) const;
  // Requests the program's own exit with a code (a run event that is not prevented).
  void exit(int code) const;

  [[nodiscard]] const std::shared_ptr<detail::AppInner>& inner() const { return inner_; }

 private:
  [[nodiscard]] void* find_state(std::type_index type) const;
  std::shared_ptr<detail::AppInner> inner_;
};

struct WindowEvent {
  enum class Kind : std::uint8_t { CloseRequested, Destroyed, Focused, Resized, Moved, FileDrop };
  Kind kind{};
  bool prevent_close = false;  // CloseRequested: set to keep the window
};

struct RunEvent {
  enum class Kind : std::uint8_t { Ready, ExitRequested, Reopen, Exit };
  Kind kind{};
  std::optional<int> exit_code;  // ExitRequested: the program's own exit carries one
  bool prevent_exit = false;     // ExitRequested: set to keep running
};

// A page's call into native code; the handler declines it by returning false.
struct Invoke {
  std::string command;
};

struct Plugin {
  std::string name;
  std::function<Result<void>(const Context&)> init;
};

using SetupHook = std::function<Result<void>(const AppHandle&)>;
using WindowEventHandler = std::function<void(const AppHandle&, const Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using InvokeHandler = std::function<bool(const AppHandle&, Invoke&)>;

class App {
 public:
  explicit App(std::shared_ptr<detail::AppInner> inner);
  [[nodiscard]] AppHandle handle() const;
  // Runs the event loop on this thread; returns the process exit status.
  int run(RunEventHandler on_run_event);

 private:
  std::shared_ptr<detail::AppInner> inner_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> state = std::make_shared<T>()) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);

  // Initialises the plug-ins in order; the first failure, or a state managed
  // twice, is the error.
  Result<App> build(Context context);
  // A handle with no event loop and no windows, for tests of modules that only
  // need managed states, paths and the async runtime.
  Result<AppHandle> build_headless(Context context, Paths paths);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<detail::AppInner> inner_;
  std::vector<Plugin> plugins_;
  std::optional<Error> error_;
};

}  // namespace runtime
