#include "backend/backend.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <string_view>
#include <utility>

#include "backend/command.hpp"
#include "backend/events.hpp"
#include "logging.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"

namespace app_lib::backend {
namespace {

constexpr std::string_view kTarget = "app_lib::backend";
constexpr std::chrono::milliseconds kStopPause{500};

// What the page will show, in the log too.
void launch_failed(BackendState& state, std::string message) {
  runtime::log::error(kTarget, fmt::format("[backend] {}", message));
  state.set_error(std::move(message));
}

}  // namespace

runtime::Result<void> setup(const runtime::AppHandle& app) {
  if (runtime::Result<void> installed = logging::install(app); !installed) return installed;
  start(app);
  return {};
}

void start(const runtime::AppHandle& app) {
  auto& state = app.state<BackendState>();
  const std::uint64_t g = state.generation.fetch_add(1) + 1;
  state.with_inner([](BackendInner& inner) {
    inner.port.reset();
    inner.last_error.reset();
  });

  runtime::Result<runtime::process::Command> command = command::backend_command(app);
  if (!command) {
    launch_failed(state, command.error().message);
    return;
  }
  runtime::log::info(kTarget, fmt::format("[backend] starting generation={}", g));
  runtime::Result<runtime::process::Spawned> spawned =
      runtime::process::spawn(app.async(), *command);
  if (!spawned) {
    launch_failed(state, fmt::format("failed to spawn backend: {}", spawned.error().message));
    return;
  }
  runtime::log::info(
      kTarget, fmt::format("[backend] spawned generation={} pid={}", g, spawned->child.pid()));
  // A stop since the advance found no process to kill: this one is its to end.
  if (std::optional<runtime::process::Child> retired =
          state.install_child_if_current(g, std::move(spawned->child))) {
    stop_process(std::move(*retired));
  }
  events::watch(app, g, std::move(spawned->events));
}

runtime::Result<void> restart_backend(const runtime::AppHandle& app) {
  app.state<BackendState>().stop();
  start(app);
  if (std::optional<std::string> error = app.state<BackendState>().error()) {
    return runtime::fail(std::move(*error));
  }
  return {};
}

void stop_and_wait(const runtime::AppHandle& app, std::function<void(runtime::Result<void>)> done) {
  app.state<BackendState>().stop();
  app.async().after(kStopPause, [done = std::move(done)] {
    if (done) done(runtime::Result<void>());
  });
}

runtime::Result<void> stop_and_wait_blocking(const runtime::AppHandle& app) {
  // Held by the callback alone, which may still be returning when this thread
  // wakes: a callback dropped unrun breaks the promise instead of leaving it pending.
  std::future<runtime::Result<void>> result;
  {
    auto finished = std::make_shared<std::promise<runtime::Result<void>>>();
    result = finished->get_future();
    stop_and_wait(app, [finished](runtime::Result<void> r) { finished->set_value(std::move(r)); });
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The runtime was shut down: the pause was dropped with its callback.
    return runtime::fail("the async runtime has shut down");
  }
}

std::optional<std::uint16_t> backend_port(const runtime::AppHandle& app) {
  return app.state<BackendState>().port();
}

std::optional<std::string> backend_startup_error(const runtime::AppHandle& app) {
  return app.state<BackendState>().error();
}

}  // namespace app_lib::backend
