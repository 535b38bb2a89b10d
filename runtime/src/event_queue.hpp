#pragma once
// The queue between a child's I/O thread and the consumer of its events.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/process.hpp"

namespace runtime::process {

// Pending output between the I/O thread and the consumer; beyond it the thread stops
// reading and the child blocks on its pipe.
inline constexpr std::size_t queue_capacity = std::size_t{4} * 1024 * 1024;
// Counted per chunk of a run, per failure and for the termination on top of
// their bytes, so that floods of short lines are bounded too.
inline constexpr std::size_t event_overhead = 64;

std::size_t cost_of(const Item& item);

// Bounded by the items' cost. The consumer hands over a handler that the async
// runtime calls with everything queued. `wake` tells the producer to look
// again: there is room after it stalled, or the consumer has gone.
class EventQueue {
 public:
  using Handler = std::function<void(std::vector<Item>)>;

  explicit EventQueue(std::function<void()> wake, std::size_t capacity = queue_capacity);

  // Producer side. has_room is false while the queue is full; the producer
  // then waits to be woken. Once the consumer has gone there is always room,
  // and what is pushed is dropped.
  bool has_room();
  // Queues the item and serves a waiting consumer, all under one lock; an
  // empty run is nothing.
  void push(Item item);
  // No more items: a waiting or later consumer sees the end.
  void finish();

  // Consumer side: every item queued so far (at least one) in order, or an
  // empty vector at the end.
  void next_runs(AsyncRuntime& runtime, Handler handler);
  // Nobody reads any more.
  void abandon();

 private:
  // A waiting next_runs(), called by the producer.
  struct Waiter {
    Handler handler;
    AsyncRuntime* runtime = nullptr;

    explicit operator bool() const { return runtime != nullptr; }
  };

  // Hands what is queued, or the end, to the waiting consumer; unlocks.
  void serve(std::unique_lock<std::mutex>& lock);

  std::function<void()> wake_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<Item> items_;
  std::size_t pending_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  bool producer_stalled_ = false;
  Waiter waiter_;
};

// What an EventStream holds.
struct EventStream::Shared {
  std::shared_ptr<EventQueue> queue;
  AsyncRuntime* runtime;  // the one whose blocking task the I/O thread is

  Shared(std::shared_ptr<EventQueue> q, AsyncRuntime& rt) : queue(std::move(q)), runtime(&rt) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  Shared(Shared&&) = delete;
  Shared& operator=(Shared&&) = delete;
  // Nobody can read any more: the I/O thread discards output from now on instead
  // of waiting for room, and still reaps the child.
  ~Shared() { queue->abandon(); }
};

}  // namespace runtime::process
