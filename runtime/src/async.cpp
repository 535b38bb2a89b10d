// The async runtime: one io_context run by a small pool of worker threads.

#include "runtime/async.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace runtime {

struct AsyncRuntime::Impl {
  asio::io_context io;
  // Keeps the workers in run() while no task is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;

  [[nodiscard]] bool on_worker() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(workers.begin(), workers.end(),
                       [&](const std::thread& w) { return w.get_id() == self; });
  }

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  // Here rather than in ~AsyncRuntime, so that a pool that failed half-way through
  // its construction is stopped and joined as well. Tasks still queued and timers
  // still pending are dropped without running.
  ~Impl() {
    work.reset();
    io.stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  }
};

AsyncRuntime::AsyncRuntime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
  const std::size_t count = std::max<std::size_t>(workers, 1);
  impl_->workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
  }
}

AsyncRuntime::~AsyncRuntime() {
  // The last owner may let go on one of the workers (a task holding the app's
  // handle): a worker cannot join itself, so the pool is torn down elsewhere
  // once this task has returned.
  if (impl_ && impl_->on_worker()) std::thread([impl = std::move(impl_)] {}).detach();
}

// A task that throws is a bug: noexcept ends the program at the throw, where the
// cause is still visible, instead of unwinding through the worker loop.
void AsyncRuntime::spawn(Task task) {
  asio::post(impl_->io, [task = std::move(task)]() mutable noexcept { task(); });
}

// A member although it needs none of the pool: blocking work is asked of the
// runtime like any other, and may come to be pooled.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
Result<void> AsyncRuntime::spawn_blocking(Task task) {
  try {
    std::thread([task = std::move(task)]() mutable noexcept { task(); }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("failed to start a thread: ") + e.what());
  }
  return {};
}

void AsyncRuntime::after(std::chrono::milliseconds delay, Task task) {
  // The handler owns its timer; both go when it has run or the pool is destroyed.
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, task = std::move(task)](const asio::error_code& ec) mutable noexcept {
    if (!ec) task();
  });
}

}  // namespace runtime
