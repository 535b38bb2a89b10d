#pragma once
// The async runtime: a small worker pool with timers. Never the main thread.

#include <chrono>
#include <cstddef>
#include <memory>

#include "runtime/result.hpp"
#include "runtime/unique_function.hpp"

namespace runtime {

class AsyncRuntime {
 public:
  // Move-only, so a task can own a call's responder: a task dropped unrun (the
  // pool torn down first) destroys what it owns, and the call is rejected.
  using Task = UniqueFunction<void()>;

  explicit AsyncRuntime(std::size_t workers = 2);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  AsyncRuntime(AsyncRuntime&&) = delete;
  AsyncRuntime& operator=(AsyncRuntime&&) = delete;

  // Runs the task on a worker, detached.
  void spawn(Task task);
  // Runs the task on a worker once the delay has passed; no thread waits meanwhile.
  // Tasks still queued and timers still pending when the runtime is destroyed
  // are dropped without running.
  void after(std::chrono::milliseconds delay, Task task);
  // Runs work that blocks (a transfer, file writes) on a thread of its own, off
  // the workers. Nothing waits for it: the runtime's end, and the program's
  // exit, do not wait for such a task, which ends with the process.
  Result<void> spawn_blocking(Task task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
