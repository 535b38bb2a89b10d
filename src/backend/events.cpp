#include "backend/events.hpp"

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "backend/state.hpp"
#include "backend/stderr_record.hpp"
#include "backend/stderr_run.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace app_lib::backend::events {
namespace {

using runtime::process::Event;

constexpr std::string_view kTarget = "app_lib::backend::events";

struct Watcher {
  runtime::AppHandle app;
  std::uint64_t generation;
  runtime::process::EventStream events;
  StderrRecord stderr_record;
};

void on_stdout(Watcher& w, std::string_view bytes) {
  const std::string text = runtime::utf8::decode_lossy(bytes);
  runtime::log::info(
      kTarget, fmt::format("[backend:{}] stdout: {}", w.generation, runtime::utf8::trim_end(text)));
  if (const std::optional<std::uint16_t> port = ready_port_from_stdout(text)) {
    runtime::log::info(kTarget, fmt::format("[backend:{}] ready port={}", w.generation, *port));
    w.app.state<BackendState>().set_port_if_current(w.generation, *port);
  }
}

void on_failure(Watcher& w, const std::string& message) {
  runtime::log::error(kTarget,
                      fmt::format("[backend:{}] process event error: {}", w.generation, message));
  w.app.state<BackendState>().set_error_if_current(
      w.generation, fmt::format("backend process error: {}", message));
}

void on_terminated(Watcher& w, const runtime::process::Terminated& terminated) {
  std::string message =
      termination_message(terminated.code, terminated.signal, w.stderr_record.text());
  runtime::log::warn(kTarget, fmt::format("[backend:{}] {}", w.generation, message));
  w.app.state<BackendState>().set_error_if_current(w.generation, std::move(message));
}

void on_end(Watcher& w) {
  runtime::log::warn(kTarget,
                     fmt::format("[backend:{}] process event stream closed", w.generation));
  w.app.state<BackendState>().clear_child_if_current(w.generation);
}

// Everything but standard error, which on_items logs in runs.
void on_event(Watcher& w, const Event& event) {
  std::visit(
      [&w](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, runtime::process::Stdout>) {
          on_stdout(w, e.bytes);
        } else if constexpr (std::is_same_v<T, runtime::process::Failure>) {
          on_failure(w, e.message);
        } else if constexpr (std::is_same_v<T, runtime::process::Terminated>) {
          on_terminated(w, e);
        }
      },
      event);
}

// In the stream's order: consecutive standard-error chunks are logged with one
// call before the next other event is handled.
void on_items(Watcher& w, const std::vector<runtime::process::Item>& items) {
  StderrRun run(w.generation);
  for (const runtime::process::Item& item : items) {
    if (const auto* output = std::get_if<runtime::process::OutputRun>(&item)) {
      if (output->is_stderr) {
        run.add(*output);
        continue;
      }
      run.flush(w.stderr_record);
      for (std::size_t i = 0; i < output->size(); ++i) on_stdout(w, output->chunk(i));
      continue;
    }
    const Event& event = std::get<Event>(item);
    if (const auto* err = std::get_if<runtime::process::Stderr>(&event)) {
      run.add(err->bytes);
      continue;
    }
    run.flush(w.stderr_record);
    on_event(w, event);
  }
  run.flush(w.stderr_record);
}

// Asks for what is queued; the handler re-arms until the stream ends, so
// events are handled in order and no thread waits in between.
void arm(const std::shared_ptr<Watcher>& w) {
  w->events.next_runs([w](std::vector<runtime::process::Item> items) {
    if (items.empty()) {
      on_end(*w);
      return;
    }
    on_items(*w, items);
    arm(w);
  });
}

}  // namespace

void watch(const runtime::AppHandle& app, std::uint64_t generation,
           runtime::process::EventStream events) {
  auto watcher = std::make_shared<Watcher>(Watcher{app, generation, std::move(events), {}});
  app.async().spawn([watcher] {
    runtime::log::info(
        kTarget, fmt::format("[backend] watching process generation={}", watcher->generation));
    arm(watcher);
  });
}

}  // namespace app_lib::backend::events
