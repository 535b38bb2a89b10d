#pragma once
// A child's event stream read from a test's thread: each next_runs is answered
// on a worker of the runtime and waited for here.

#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/process.hpp"

namespace test_support {

// The answer to one next_runs: what was queued, or empty at the end. The
// handler owns the promise, so that it may come after the waiter has gone.
inline std::future<std::vector<runtime::process::Item>> ask(runtime::process::EventStream& events) {
  auto answer = std::make_shared<std::promise<std::vector<runtime::process::Item>>>();
  std::future<std::vector<runtime::process::Item>> answered = answer->get_future();
  events.next_runs(
      [answer](std::vector<runtime::process::Item> items) { answer->set_value(std::move(items)); });
  return answered;
}

// The same, waited for; nullopt when none came within the bound, which only
// bounds a failure.
inline std::optional<std::vector<runtime::process::Item>> next_items(
    runtime::process::EventStream& events, std::chrono::seconds within = std::chrono::seconds(10)) {
  std::future<std::vector<runtime::process::Item>> answered = ask(events);
  if (answered.wait_for(within) != std::future_status::ready) return std::nullopt;
  return answered.get();
}

// The items as the tests compare them, an entry per chunk: "out:<chunk>",
// "err:<chunk>", "failure:<message>", "exit:<code>", "signal:<number>".
inline void describe_into(const runtime::process::Item& item, std::vector<std::string>& out) {
  if (const auto* run = std::get_if<runtime::process::OutputRun>(&item)) {
    for (std::size_t i = 0; i < run->size(); ++i) {
      out.push_back((run->is_stderr ? "err:" : "out:") + std::string(run->chunk(i)));
    }
  } else if (const auto* failure = std::get_if<runtime::process::Failure>(&item)) {
    out.push_back("failure:" + failure->message);
  } else {
    const auto& t = std::get<runtime::process::Terminated>(item);
    if (t.code) {
      out.push_back("exit:" + std::to_string(*t.code));
    } else if (t.signal) {
      out.push_back("signal:" + std::to_string(*t.signal));
    } else {
      out.emplace_back("terminated");
    }
  }
}

inline std::vector<std::string> describe(const std::vector<runtime::process::Item>& items) {
  std::vector<std::string> out;
  for (const runtime::process::Item& item : items) describe_into(item, out);
  return out;
}

// A stream read an entry at a time: what one answer brought beyond the entry
// asked for waits here for the next call.
class ProcessEvents {
 public:
  explicit ProcessEvents(runtime::process::EventStream& events) : events_(events) {}

  // The next entry; nullopt at the end, or when nothing came within the bound.
  std::optional<std::string> next(std::chrono::seconds within = std::chrono::seconds(10)) {
    if (pending_.empty()) {
      std::optional<std::vector<runtime::process::Item>> items = next_items(events_, within);
      if (!items) return std::nullopt;
      for (const std::string& entry : describe(*items)) pending_.push_back(entry);
    }
    if (pending_.empty()) return std::nullopt;
    std::string entry = std::move(pending_.front());
    pending_.pop_front();
    return entry;
  }

  // Every entry up to the end, waiting as long as it takes.
  std::vector<std::string> rest() {
    std::vector<std::string> seen(std::make_move_iterator(pending_.begin()),
                                  std::make_move_iterator(pending_.end()));
    pending_.clear();
    for (;;) {
      const std::vector<runtime::process::Item> items = ask(events_).get();
      if (items.empty()) return seen;
      for (const runtime::process::Item& item : items) describe_into(item, seen);
    }
  }

 private:
  runtime::process::EventStream& events_;
  std::deque<std::string> pending_;
};

// Every entry of a stream up to its end; blocks.
inline std::vector<std::string> collect(runtime::process::EventStream& events) {
  return ProcessEvents(events).rest();
}

}  // namespace test_support
