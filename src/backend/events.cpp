#include "backend/events.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "backend/probe.hpp"
#include "backend/state.hpp"
#include "backend/stderr_record.hpp"
#include "backend/stderr_run.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace app_lib::backend::events {
namespace {

constexpr std::string_view kTarget = "app_lib::backend::events";
// What a backend that stays silent is told about, and when.
constexpr std::array<std::chrono::seconds, 3> kNoReadyWarnings{
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(90)};
constexpr std::size_t kQuotedLines = 3;
constexpr std::size_t kQuotedChars = 200;

// How far one generation's start has come, for the warnings about a missing
// ready line: read by timers on other threads.
struct Startup {
  std::mutex mutex;
  bool ready = false;  // a ready line parsed
  bool ended = false;  // the process is gone: its exit says why
  std::vector<std::string> first_lines;
};

std::string quoted_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return "it has printed nothing on standard output";
  std::string text = "its first standard output lines:";
  for (const std::string& line : lines) text += fmt::format(" \"{}\"", line);
  return text;
}

void warn_if_not_ready(const runtime::AppHandle& app, std::uint64_t generation,
                       const std::shared_ptr<Startup>& startup, std::chrono::seconds after) {
  std::string lines;
  {
    const std::lock_guard lock(startup->mutex);
    if (startup->ready || startup->ended) return;
    lines = quoted_lines(startup->first_lines);
  }
  if (app.state<BackendState>().generation.load() != generation) return;
  runtime::log::warn(kTarget, fmt::format("[backend:{}] no ready line after {} s; the backend must "
                                          "print {}{{\"port\": PORT}} as one line on standard "
                                          "output once it listens; {}",
                                          generation, after.count(), kReadyPrefix, lines));
}

struct Watcher {
  runtime::AppHandle app;
  std::uint64_t generation;
  runtime::process::EventStream events;
  StderrRecord stderr_record{};
  std::shared_ptr<Startup> startup = std::make_shared<Startup>();
  bool probed = false;
  StdoutLines stdout_lines{};
};

// Keeps the beginning of the first few lines, until the ready line comes.
void note_stdout(Startup& startup, std::string_view text) {
  const std::lock_guard lock(startup.mutex);
  std::size_t begin = 0;
  while (begin < text.size() && startup.first_lines.size() < kQuotedLines) {
    std::size_t feed = text.find('\n', begin);
    if (feed == std::string_view::npos) feed = text.size();
    const std::string_view line = runtime::utf8::trim(text.substr(begin, feed - begin));
    begin = feed + 1;
    if (line.empty()) continue;
    std::string kept(runtime::utf8::first_scalars(line, kQuotedChars));
    if (kept.size() < line.size()) kept += "…";
    startup.first_lines.push_back(std::move(kept));
  }
}

void on_stdout(Watcher& w, std::string_view bytes) {
  const std::string text = runtime::utf8::decode_lossy(bytes);
  runtime::log::info(
      kTarget, fmt::format("[backend:{}] stdout: {}", w.generation, runtime::utf8::trim_end(text)));
  if (const std::optional<std::uint16_t> port =
          ready_port_from_chunk(w.stdout_lines, bytes, text)) {
    runtime::log::info(kTarget, fmt::format("[backend:{}] ready port={}", w.generation, *port));
    {
      const std::lock_guard lock(w.startup->mutex);
      w.startup->ready = true;
    }
    auto& state = w.app.state<BackendState>();
    state.set_port_if_current(w.generation, *port);
    // Once per generation, and only for the current one: what the page will meet.
    if (!w.probed && state.generation.load() == w.generation) {
      w.probed = true;
      probe::check_version(w.app, w.generation, *port);
    }
    return;
  }
  note_stdout(*w.startup, text);
}

void on_failure(Watcher& w, const std::string& message) {
  runtime::log::error(kTarget,
                      fmt::format("[backend:{}] process event error: {}", w.generation, message));
  w.app.state<BackendState>().set_error_if_current(
      w.generation, fmt::format("backend process error: {}", message));
}

void on_terminated(Watcher& w, const runtime::process::Terminated& terminated) {
  {
    const std::lock_guard lock(w.startup->mutex);
    w.startup->ended = true;
  }
  std::string message =
      termination_message(terminated.code, terminated.signal, w.stderr_record.text());
  runtime::log::warn(kTarget, fmt::format("[backend:{}] {}", w.generation, message));
  w.app.state<BackendState>().set_error_if_current(w.generation, std::move(message));
}

void on_end(Watcher& w) {
  {
    const std::lock_guard lock(w.startup->mutex);
    w.startup->ended = true;
  }
  runtime::log::warn(kTarget,
                     fmt::format("[backend:{}] process event stream closed", w.generation));
  w.app.state<BackendState>().clear_child_if_current(w.generation);
}

// In the stream's order: consecutive standard-error chunks are logged with one
// call before the next other item is handled.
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
    run.flush(w.stderr_record);
    if (const auto* failure = std::get_if<runtime::process::Failure>(&item)) {
      on_failure(w, failure->message);
    } else {
      on_terminated(w, std::get<runtime::process::Terminated>(item));
    }
  }
  run.flush(w.stderr_record);
}

// Asks for what is queued; the handler re-arms until the stream ends, so
// events are handled in order and no thread waits in between.
void arm(const std::shared_ptr<Watcher>& w) {
  // The callback owns a reference to the watcher, which keeps it and its stream alive while a
  // request is pending. After the empty batch nothing is armed, and that reference goes with the
  // callback.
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
  // The other members start from their defaults.
  auto watcher = std::make_shared<Watcher>(
      Watcher{.app = app, .generation = generation, .events = std::move(events)});
  app.async().spawn([watcher] {
    runtime::log::info(
        kTarget, fmt::format("[backend] watching process generation={}", watcher->generation));
    arm(watcher);
  });
  // The timers keep no handle: they must not keep the application alive.
  const std::weak_ptr<runtime::detail::AppInner> weak = app.inner();
  for (const std::chrono::seconds after : kNoReadyWarnings) {
    app.async().after(after, [weak, generation, startup = watcher->startup, after] {
      if (std::shared_ptr<runtime::detail::AppInner> inner = weak.lock()) {
        warn_if_not_ready(runtime::AppHandle(std::move(inner)), generation, startup, after);
      }
    });
  }
}

}  // namespace app_lib::backend::events
