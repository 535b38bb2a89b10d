#pragma once
// The async runtime: a small worker pool with timers, and threads of its own
// for blocking work. Never the main thread. Its owner shuts it down: after
// that no task of it runs and none of its threads is left.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

#include "runtime/result.hpp"
#include "runtime/unique_function.hpp"

namespace runtime {

class AsyncRuntime {
 public:
  // Move-only, so a task can own a call's responder: a task dropped unrun (the
  // pool shut down first) destroys what it owns, and the call is rejected.
  using Task = UniqueFunction<void()>;
  // Blocking work watches its stop token: shutdown() requests the stop and
  // then waits for the task to return.
  using BlockingTask = UniqueFunction<void(std::stop_token)>;

  explicit AsyncRuntime(std::size_t workers = 2);
  // Shuts down if the owner has not.
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  AsyncRuntime(AsyncRuntime&&) = delete;
  AsyncRuntime& operator=(AsyncRuntime&&) = delete;

  // Runs the task on a worker; nobody waits for it.
  void spawn(Task task);
  // Runs the task on a worker once the delay has passed; no thread waits meanwhile.
  void after(std::chrono::milliseconds delay, Task task);
  // Runs work that blocks (a transfer, a child's pipes) on a thread of its
  // own, off the workers. Fails once the runtime is shut down, or when no
  // thread can be started; the task is then dropped unrun. The error is the
  // cause alone.
  Result<void> spawn_blocking(BlockingTask task);

  // Requests the stop of every blocking task, waits for the workers' running
  // tasks and for every blocking task, and drops the tasks still queued and
  // the timers still pending, unrun, on the calling thread. Tasks handed over
  // later are dropped at once. Called by the owner, never from one of the
  // runtime's own tasks (a fatal error: a thread cannot wait for itself).
  // Safe to call again.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
