#pragma once
// The supervisor's one record of the backend, shared by every thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "guarded.hpp"
#include "runtime/app.hpp"
#include "runtime/process.hpp"

namespace app_lib::backend {

struct BackendInner {
  std::optional<std::uint16_t> port;
  std::optional<std::string> last_error;
  std::optional<runtime::process::Child> child;
};

// Updates from a watcher carry its generation and apply only while it is
// current. The lock is held only to read or write fields: callers log, spawn,
// kill and wait after letting go.
class BackendState {
 public:
  // Advanced by start and by stop; the value start produces numbers its launch.
  // Outside the lock on purpose: an advance retires a generation at once.
  // NOLINTNEXTLINE(cppcoreguidelines-non-private-member-variables-in-classes)
  std::atomic<std::uint64_t> generation{0};

  void set_port_if_current(std::uint64_t g, std::uint16_t port);
  void set_error_if_current(std::uint64_t g, std::string message);
  void clear_child_if_current(std::uint64_t g);
  // Stores a freshly spawned process as generation g's, releasing any handle still
  // held, if g is still current. Otherwise hands the child back: a stop has retired
  // g meanwhile and found nothing to kill, so the caller must kill it.
  [[nodiscard]] std::optional<runtime::process::Child> install_child_if_current(
      std::uint64_t g, runtime::process::Child child);
  // Retires the current generation and kills its process, if one is held.
  void stop();
  [[nodiscard]] std::optional<std::string> error();
  void set_error(std::string message);
  [[nodiscard]] std::optional<std::uint16_t> port();

  // Runs fn on the fields under the lock. A throw out of fn poisons the
  // state: every later access is a fatal error.
  template <class F>
  auto with_inner(F&& fn) {
    auto result = inner_.with(std::forward<F>(fn));
    if (!result) runtime::detail::fatal(result.error().message);
    if constexpr (!std::is_void_v<std::invoke_result_t<F, BackendInner&>>) {
      return std::move(*result);
    }
  }

 private:
  [[nodiscard]] bool is_current(std::uint64_t g) const;

  Guarded<BackendInner> inner_{"backend state poisoned"};
};

// Kills a process taken out of the state, logging the stop; a failed kill is
// logged and otherwise ignored. Call it without the state's lock.
void stop_process(runtime::process::Child child);

}  // namespace app_lib::backend
