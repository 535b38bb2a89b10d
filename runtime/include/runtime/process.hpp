#pragma once
// Child processes with three pipes and one ordered event stream.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/result.hpp"

namespace runtime::process {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;  // empty: inherit
  // Added to or replacing entries of the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // The child leads a process group of its own. Either way a kill reaches
  // everything the child started (what left its group or session too), and what
  // is left of that when the child exits is killed before it is reaped.
  bool own_process_group = true;
};

// Output arrives a line at a time; a longer line is cut into chunks of at most
// max_chunk bytes, on a UTF-8 character boundary.
inline constexpr std::size_t max_chunk = std::size_t{64} * 1024;

struct Failure {
  std::string message;  // reading a pipe or waiting for the process failed
};
struct Terminated {
  std::optional<int> code;
  std::optional<int> signal;
};

// Consecutive chunks of one stream (lines, or pieces of a longer line) held in
// one buffer.
struct OutputRun {
  bool is_stderr = false;
  std::string bytes;
  std::vector<std::size_t> ends;  // where each chunk ends in bytes

  [[nodiscard]] std::size_t size() const { return ends.size(); }
  [[nodiscard]] std::string_view chunk(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
};
// What the stream hands over, in its order.
using Item = std::variant<OutputRun, Failure, Terminated>;

// Every output run comes before Terminated; the stream ends after it. The
// shutdown of the runtime that spawned the process ends it early, without
// Terminated. Use it while that runtime exists.
class EventStream {
 public:
  struct Shared;
  explicit EventStream(std::shared_ptr<Shared> shared);

  // Calls the handler on a worker of the runtime that spawned the process with
  // every item queued so far (at least one) in order, output left in runs as the
  // I/O thread cut it, or with an empty vector once the stream has ended. No
  // thread waits meanwhile. A handler still waiting when the runtime shuts down
  // is dropped.
  void next_runs(std::function<void(std::vector<Item>)> handler);

 private:
  std::shared_ptr<Shared> shared_;
};

// Owns the write end of the child's standard input: releasing the handle closes it
// and does not signal the process.
class Child {
 public:
  struct State;
  explicit Child(std::shared_ptr<State> state);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] std::uint32_t pid() const;

 private:
  friend Result<void> kill(Child&& child);
  std::shared_ptr<State> state_;
};

struct Spawned {
  Child child;
  EventStream events;
};

// The I/O thread is a blocking task of the runtime: its shutdown stops it,
// and leaves the child running.
Result<Spawned> spawn(AsyncRuntime& runtime, const Command& command);

// Starts a program that lives on its own, in a session of its own: standard
// input from /dev/null, standard output and error shared with this process, no
// other descriptor of this process. Nothing waits for it: the runtime's timer
// reaps it once it has ended (or this process's own end does, after the
// runtime's shutdown). Returns its process id; the error is the operating
// system's text (a missing program fails here, not later).
Result<std::uint32_t> spawn_detached(AsyncRuntime& runtime, const Command& command);

// Sends SIGKILL (to the group when the child leads one, and to everything the
// child started) and releases the handle. Succeeds without a signal to the child
// when it has already been reaped.
Result<void> kill(Child&& child);

}  // namespace runtime::process
