#pragma once
// The async runtime: a small worker pool with timers. Never the main thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace runtime {

class AsyncRuntime {
 public:
  using Task = std::function<void()>;

  explicit AsyncRuntime(std::size_t workers = 2);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  AsyncRuntime(AsyncRuntime&&) = delete;
  AsyncRuntime& operator=(AsyncRuntime&&) = delete;

  // Runs the task on a worker, detached.
  void spawn(Task task);
  // Runs the task on a worker once the delay has passed; no thread waits meanwhile.
  void after(std::chrono::milliseconds delay, Task task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
