// The async runtime: one io_context run by a small pool of worker threads, and
// one owned thread per blocking task.

#include "runtime/async.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/app.hpp"

namespace runtime {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct Blocking {
  std::uint64_t id = 0;
  std::jthread thread;
};

}  // namespace

struct AsyncRuntime::Impl {
  // Guards open, io (its existence, not its use), next_id and blocking. Held
  // while posting, so that shutdown cannot take the io_context away meanwhile.
  std::mutex mutex;
  bool open = true;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  // Keeps the workers in run() while no task is queued.
  std::optional<WorkGuard> work{io->get_executor()};
  std::vector<std::thread> workers;  // changed only by the owner: construction, shutdown
  std::uint64_t next_id = 0;
  std::list<Blocking> blocking;

  [[nodiscard]] bool on_worker() const {
    const auto self = std::this_thread::get_id();
    return std::any_of(workers.begin(), workers.end(),
                       [&](const std::thread& w) { return w.get_id() == self; });
  }

  // A thread cannot join itself: a finished blocking thread asks a worker to.
  void finished(std::uint64_t id) {
    const std::lock_guard lock(mutex);
    if (!open) return;  // shutdown joins it
    asio::post(*io, [this, id]() noexcept { reap(id); });
  }

  void reap(std::uint64_t id) {
    std::jthread done;
    {
      const std::lock_guard lock(mutex);
      auto it = std::find_if(blocking.begin(), blocking.end(),
                             [id](const Blocking& b) { return b.id == id; });
      if (it == blocking.end()) return;
      done = std::move(it->thread);
      blocking.erase(it);
    }
    // Joined here, outside the lock: the thread has only to return.
  }
};

AsyncRuntime::AsyncRuntime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
  const std::size_t count = std::max<std::size_t>(workers, 1);
  impl_->workers.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      impl_->workers.emplace_back([io = impl_->io.get()] { io->run(); });
    }
  } catch (...) {
    // The workers already started are stopped and joined before the error goes on.
    shutdown();
    throw;
  }
}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
}

void AsyncRuntime::shutdown() {
  std::list<Blocking> blocking;
  {
    const std::lock_guard lock(impl_->mutex);
    if (!impl_->open) return;
    impl_->open = false;
    blocking.swap(impl_->blocking);
  }
  if (impl_->on_worker())
    detail::fatal("the async runtime was shut down from one of its own tasks");
  for (Blocking& b : blocking) b.thread.request_stop();
  impl_->work.reset();
  impl_->io->stop();
  for (auto& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
  impl_->workers.clear();
  blocking.clear();  // each jthread joins its task
  // Last, and touching nothing of the runtime after it: the queued handlers
  // are destroyed here, and what they own (an application handle) may be what
  // keeps the runtime alive.
  std::unique_ptr<asio::io_context> io = std::move(impl_->io);
  io.reset();
}

// A task that throws is a bug: noexcept ends the program at the throw, where the
// cause is still visible, instead of unwinding through the worker loop.
void AsyncRuntime::spawn(Task task) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->open) {
    lock.unlock();
    return;  // the task is destroyed with the parameter, outside the lock
  }
  asio::post(*impl_->io, [task = std::move(task)]() mutable noexcept { task(); });
}

Result<void> AsyncRuntime::spawn_blocking(BlockingTask task) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->open) {
    lock.unlock();
    return fail("the async runtime has shut down");
  }
  const std::uint64_t id = ++impl_->next_id;
  Blocking& entry = impl_->blocking.emplace_back();
  entry.id = id;
  try {
    entry.thread = std::jthread(
        [impl = impl_.get(), id, task = std::move(task)](std::stop_token stop) mutable noexcept {
          task(std::move(stop));
          task = BlockingTask();  // what it owns goes on this thread, before the reap
          impl->finished(id);
        });
  } catch (const std::system_error& e) {
    impl_->blocking.pop_back();
    return fail(e.what());
  }
  return {};
}

void AsyncRuntime::after(std::chrono::milliseconds delay, Task task) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->open) {
    lock.unlock();
    return;
  }
  // The handler owns its timer; both go when it has run or the runtime is shut down.
  auto timer = std::make_shared<asio::steady_timer>(*impl_->io, delay);
  timer->async_wait([timer, task = std::move(task)](const asio::error_code& ec) mutable noexcept {
    if (!ec) task();
  });
}

}  // namespace runtime
