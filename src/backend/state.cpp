/*
 * Keeps the port, last error and process handle of the current backend launch consistent between
 * threads. Conditional updates compare their generation with the counter inside the lock, and
 * those from a retired launch are dropped. Stopping advances the counter first and takes the
 * handle second, so a process being installed meanwhile is either found by the stop or returned to
 * its installer. Logging and killing happen after the lock is released.
 */
#include "backend/state.hpp"

#include <fmt/format.h>

#include <string_view>

#include "runtime/log.hpp"

namespace app_lib::backend {
namespace {

constexpr std::string_view kTarget = "app_lib::backend";

}  // namespace

bool BackendState::is_current(std::uint64_t g) const {
  return generation.load(std::memory_order_acquire) == g;
}

void BackendState::set_port_if_current(std::uint64_t g, std::uint16_t port) {
  with_inner([&](BackendInner& inner) {
    if (!is_current(g)) return;
    inner.port = port;
    // A backend that reports its port is running, so an earlier error no longer applies.
    inner.last_error.reset();
  });
}

void BackendState::set_error_if_current(std::uint64_t g, std::string message) {
  with_inner([&](BackendInner& inner) {
    if (is_current(g)) inner.last_error = std::move(message);
  });
}

void BackendState::clear_child_if_current(std::uint64_t g) {
  // Released after the lock is let go; releasing does not signal the process.
  const std::optional<runtime::process::Child> released =
      with_inner([&](BackendInner& inner) -> std::optional<runtime::process::Child> {
        if (!is_current(g)) return std::nullopt;
        return std::exchange(inner.child, std::nullopt);
      });
}

std::optional<runtime::process::Child> BackendState::install_child_if_current(
    std::uint64_t g, runtime::process::Child child) {
  // Released after the lock is let go, without signalling its process.
  std::optional<runtime::process::Child> previous;
  std::optional<runtime::process::Child> retired =
      with_inner([&](BackendInner& inner) -> std::optional<runtime::process::Child> {
        // If stop() advances the counter after this test, it still has to wait for the lock and
        // then finds the child stored below. If it advanced before, the child goes back to the
        // caller. Either way one side holds the handle.
        if (!is_current(g)) return std::move(child);
        previous = std::exchange(inner.child, std::move(child));
        return std::nullopt;
      });
  return retired;
}

void BackendState::stop() {
  // Must come before the handle is taken: in the other order, an install between the two steps
  // would pass its test and leave a process running that this stop has missed.
  generation.fetch_add(1);
  std::optional<runtime::process::Child> child =
      with_inner([](BackendInner& inner) { return std::exchange(inner.child, std::nullopt); });
  if (child) stop_process(std::move(*child));
}

void stop_process(runtime::process::Child child) {
  runtime::log::info(kTarget, fmt::format("[backend] stopping process pid={}", child.pid()));
  if (runtime::Result<void> killed = runtime::process::kill(std::move(child)); !killed) {
    runtime::log::warn(kTarget,
                       fmt::format("[backend] failed to stop process: {}", killed.error().message));
  }
}

std::optional<std::string> BackendState::error() {
  return with_inner([](const BackendInner& inner) { return inner.last_error; });
}

void BackendState::set_error(std::string message) {
  with_inner([&](BackendInner& inner) { inner.last_error = std::move(message); });
}

std::optional<std::uint16_t> BackendState::port() {
  return with_inner([](const BackendInner& inner) { return inner.port; });
}

}  // namespace app_lib::backend
