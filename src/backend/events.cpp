#include "backend/events.hpp"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "backend/state.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace app_lib::backend::events {
namespace {

using runtime::process::Event;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "app_lib::backend::events";
constexpr std::string_view kReadyPrefix = "MIREVALDEN_BACKEND_READY ";
constexpr std::size_t kRecordLimit = 4000;
constexpr std::string_view kTruncatedMarker = "\n[...stderr truncated...]\n";
constexpr std::size_t kMarkerLength = 26;  // scalar values of the marker
constexpr std::size_t kRecordHalf = (kRecordLimit - kMarkerLength) / 2;

std::optional<std::uint16_t> as_port(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > 0xFFFFU) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// The payload: an object whose one "port" member holds the port (other members
// are ignored), or an array holding the port alone.
std::optional<std::uint16_t> parse_payload(std::string_view payload) {
  int port_members = 0;
  const Json::parser_callback_t count_ports = [&port_members](int depth, Json::parse_event_t event,
                                                              Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "port") ++port_members;
    return true;
  };
  const Json document = Json::parse(payload, count_ports, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  if (document.is_object()) {
    if (port_members != 1) return std::nullopt;
    return as_port(document.at("port"));
  }
  if (document.is_array() && document.size() == 1) return as_port(document.front());
  return std::nullopt;
}

struct Watcher {
  runtime::AppHandle app;
  std::uint64_t generation;
  runtime::process::EventStream events;
  std::string stderr_record;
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
  std::string message = termination_message(terminated.code, terminated.signal, w.stderr_record);
  runtime::log::warn(kTarget, fmt::format("[backend:{}] {}", w.generation, message));
  w.app.state<BackendState>().set_error_if_current(w.generation, std::move(message));
}

void on_end(Watcher& w) {
  runtime::log::warn(kTarget,
                     fmt::format("[backend:{}] process event stream closed", w.generation));
  w.app.state<BackendState>().clear_child_if_current(w.generation);
}

void on_event(Watcher& w, const Event& event) {
  std::visit(
      [&w](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, runtime::process::Stdout>) {
          on_stdout(w, e.bytes);
        } else if constexpr (std::is_same_v<T, runtime::process::Stderr>) {
          record_stderr(w.generation, w.stderr_record, e.bytes);
        } else if constexpr (std::is_same_v<T, runtime::process::Failure>) {
          on_failure(w, e.message);
        } else {
          on_terminated(w, e);
        }
      },
      event);
}

// Asks for one event at a time; the handler re-arms until the stream ends, so
// events are handled in order and no thread waits in between.
void arm(const std::shared_ptr<Watcher>& w) {
  w->events.next(w->app.async(), [w](std::optional<Event> event) {
    if (!event) {
      on_end(*w);
      return;
    }
    on_event(*w, *event);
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

std::optional<std::uint16_t> ready_port_from_stdout(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    std::string_view line =
        feed == std::string_view::npos ? text.substr(begin) : text.substr(begin, feed - begin);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    begin = feed == std::string_view::npos ? text.size() : feed + 1;

    line = runtime::utf8::trim(line);
    if (!line.starts_with(kReadyPrefix)) continue;
    if (const std::optional<std::uint16_t> port = parse_payload(line.substr(kReadyPrefix.size()))) {
      return port;
    }
  }
  return std::nullopt;
}

void record_stderr(std::uint64_t generation, std::string& record, std::string_view bytes) {
  const std::string chunk = runtime::utf8::decode_lossy(bytes);
  if (runtime::log::enabled(runtime::log::Level::Error)) {
    runtime::log::error(kTarget, fmt::format("[backend:{}] stderr: {}", generation, chunk));
  }
  record += chunk;
  if (runtime::utf8::count_scalars(record) <= kRecordLimit) return;
  std::string cut;
  const std::string_view head = runtime::utf8::first_scalars(record, kRecordHalf);
  const std::string_view tail = runtime::utf8::last_scalars(record, kRecordHalf);
  cut.reserve(head.size() + kTruncatedMarker.size() + tail.size());
  cut.append(head).append(kTruncatedMarker).append(tail);
  record = std::move(cut);
}

std::string termination_message(std::optional<int> code, std::optional<int> signal,
                                std::string_view record) {
  std::string message;
  if (code) {
    message = fmt::format("backend process exited unexpectedly with code {}", *code);
  } else if (signal) {
    message = fmt::format("backend process exited unexpectedly by signal {}", *signal);
  } else {
    message = "backend process exited unexpectedly";
  }
  const std::string_view last = runtime::utf8::trim(record);
  if (!last.empty()) message.append("\n\nLast stderr:\n").append(last);
  return message;
}

}  // namespace app_lib::backend::events
