#pragma once
// The application: a builder that collects plug-ins, managed states, hooks and
// handlers, the built application, and the handle every module reaches it by.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/context.hpp"
#include "runtime/paths.hpp"
#include "runtime/responder.hpp"
#include "runtime/result.hpp"
#include "runtime/window.hpp"

namespace runtime {

namespace detail {
struct AppInner;
[[noreturn]] void fatal(std::string_view message);
}  // namespace detail

struct Channel;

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
  // Main thread only (the thread in App::run): the window list belongs to the
  // event loop, and a call from any other thread is a fatal error. From other
  // threads, look the window up inside run_on_main. A headless handle has no
  // windows, on any thread.
  [[nodiscard]] std::optional<Window> window(std::string_view label) const;
  // Main thread only, as window(): the window, or, once it has been destroyed,
  // a new one made from its configuration on its start page.
  [[nodiscard]] Result<Window> window_or_create(std::string_view label) const;

  // Sends an event to every page that listens and every native listener.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  // Sends an event to the pages of one window.
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const;

  // Sends one message to a page's Channel; messages arrive in order.
  void send(const Channel& channel, const nlohmann::json& message) const;

  // Runs the function on the main thread, later.
  void run_on_main(std::function<void()> fn) const;
  // Requests the program's own exit with a code (a run event that is not prevented).
  void exit(int code) const;
  // The program is on its way out: a later start of the program no longer
  // reaches this instance, but waits for its end and then starts on its own.
  void leave_single_instance() const;

  [[nodiscard]] const std::shared_ptr<detail::AppInner>& inner() const { return inner_; }

 private:
  [[nodiscard]] void* find_state(std::type_index type) const;
  std::shared_ptr<detail::AppInner> inner_;
};

struct WindowEvent {
  enum class Kind : std::uint8_t { CloseRequested, Destroyed, Focused, FileDrop };
  Kind kind{};
  bool prevent_close = false;  // CloseRequested: set to keep the window
};

// EndRequested: the system asks the program to end (on Linux SIGTERM, SIGINT
// or SIGHUP: a logout, a kill, Ctrl-C, a closed terminal). Unless the handler
// prevents it and ends the program its own way, the runtime exits with code 0.
struct RunEvent {
  enum class Kind : std::uint8_t { Ready, ExitRequested, Reopen, EndRequested, Exit };
  Kind kind{};
  std::optional<int> exit_code;  // ExitRequested: the program's own exit carries one
  bool prevent_exit = false;     // ExitRequested, EndRequested: set to keep running
};

// A page's Channel, passed as an argument: native code sends it messages,
// which reach only the document that passed it.
struct Channel {
  std::string window_label;
  std::uint64_t frame = 0;  // the event link of that document
  std::uint64_t id = 0;
};

// One page's call into native code, answered exactly once by its responder,
// from any thread. A handler that answers later moves `respond` out (see
// responder.hpp); one that neither answers nor keeps it has the call rejected
// when the call is destroyed.
struct Invoke {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window_label;
  std::string origin;       // as the engine reported it for the calling frame
  std::uint64_t frame = 0;  // the calling document's event link; 0: it has none
  std::string channel_key;  // what marks a Channel argument (the names' channel_key)
  Responder respond;

  void resolve(nlohmann::json value = nullptr) { respond.resolve(std::move(value)); }
  void reject(nlohmann::json error) { respond.reject(std::move(error)); }

  // Reads one named argument: "invalid args `{}` for command `{}`: {}" on failure.
  template <class T>
  Result<T> arg(std::string_view key) const;
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const;
  // Reads a Channel argument of the calling document (which needs an event link).
  Result<Channel> channel_arg(std::string_view key) const;
};

struct Plugin {
  std::string name;
  std::function<Result<void>(const Context&)> init;
};

using SetupHook = std::function<Result<void>(const AppHandle&)>;
using WindowEventHandler = std::function<void(const AppHandle&, const Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
// A page tried to take its window to a web address outside the application;
// the window stayed where it was. Main thread.
using ExternalNavigationHandler = std::function<void(const AppHandle&, const std::string& url)>;
// Returns false for a command it does not know ("Command {} not found").
using InvokeHandler = std::function<bool(const AppHandle&, Invoke&)>;

// The application's owner: the async runtime's pool lives until the end of
// run, or until the App goes, whichever comes first; then every task still
// queued is dropped and every thread of the runtime is joined. Handles that
// outlive it still reach the states and the configuration.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppInner> inner);
  App(App&& other) noexcept = default;
  App& operator=(App&& other) noexcept;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  [[nodiscard]] AppHandle handle() const;
  // Runs the event loop on this thread, then shuts the async runtime down;
  // returns the process exit status.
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
  Builder& on_external_navigation(ExternalNavigationHandler handler);

  // Initialises the plug-ins in order; the first failure, or a state managed
  // twice, is the error.
  Result<App> build(Context context);
  // An application with no event loop and no windows, for tests of modules
  // that only need managed states, paths and the async runtime.
  Result<App> build_headless(Context context, Paths paths);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<detail::AppInner> inner_;
  std::vector<Plugin> plugins_;
  std::optional<Error> error_;
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

template <class T>
constexpr const char* expected_json_type() {
  if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_integral_v<T>)
    return "an integer";
  else if constexpr (std::is_floating_point_v<T>)
    return "a number";
  else
    return "a value of another shape";
}

template <class T>
Result<T> Invoke::arg(std::string_view key) const {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || it->is_null()) {
    return fail(invalid_args(key, command, "missing required key " + std::string(key)));
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      return fail(invalid_args(
          key, command, std::string("invalid type: ") + it->type_name() + ", expected a string"));
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) {
      return fail(invalid_args(
          key, command, std::string("invalid type: ") + it->type_name() + ", expected a boolean"));
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) {
      return fail(invalid_args(
          key, command, std::string("invalid type: ") + it->type_name() + ", expected an integer"));
    }
    // get<T> would wrap a value that does not fit (-1 as an unsigned id).
    const bool fits = it->is_number_unsigned() ? std::in_range<T>(it->template get<std::uint64_t>())
                                               : std::in_range<T>(it->template get<std::int64_t>());
    if (!fits) {
      return fail(invalid_args(key, command,
                               "invalid value: " + it->dump() + ", expected an integer from " +
                                   std::to_string(std::numeric_limits<T>::min()) + " to " +
                                   std::to_string(std::numeric_limits<T>::max())));
    }
  }
  try {
    return it->template get<T>();
  } catch (const nlohmann::json::exception&) {
    return fail(invalid_args(
        key, command,
        std::string("invalid type: ") + it->type_name() + ", expected " + expected_json_type<T>()));
  }
}

template <class T>
Result<std::optional<T>> Invoke::optional_arg(std::string_view key) const {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || it->is_null()) return std::optional<T>{};
  auto value = arg<T>(key);
  if (!value) return value.error();
  return std::optional<T>(std::move(*value));
}

}  // namespace runtime
