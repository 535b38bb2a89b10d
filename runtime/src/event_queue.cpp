/*
 * Collects a producer's items and hands them over in batches, each to a handler that next_runs()
 * registered. Whichever side comes second, the items or the handler, triggers serve(), which
 * empties the queue and spawns the handler. The mutex guards all the state that both sides share.
 */
#include "event_queue.hpp"

#include <utility>

namespace runtime::process {

// A run of 3 chunks holding 100 bytes costs 3 * 64 + 100 = 292.
std::size_t cost_of(const Item& item) {
  if (const auto* run = std::get_if<OutputRun>(&item)) {
    return event_overhead * run->size() + run->bytes.size();
  }
  if (const auto* failure = std::get_if<Failure>(&item)) {
    return event_overhead + failure->message.size();
  }
  return event_overhead;
}

EventQueue::EventQueue(std::function<void()> wake, std::size_t capacity)
    : wake_(std::move(wake)), capacity_(capacity) {}

bool EventQueue::has_room() {
  const std::lock_guard lock(mutex_);
  // Tested before a push, not during it, so the last item let in may take pending_ past the
  // capacity.
  if (abandoned_ || pending_ < capacity_) return true;
  producer_stalled_ = true;
  return false;
}

void EventQueue::push(Item item) {
  if (const auto* run = std::get_if<OutputRun>(&item); run != nullptr && run->size() == 0) return;
  std::unique_lock lock(mutex_);
  if (abandoned_) return;
  pending_ += cost_of(item);
  items_.push_back(std::move(item));
  if (waiter_) serve(lock);
}

void EventQueue::finish() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  if (waiter_) serve(lock);
}

void EventQueue::serve(std::unique_lock<std::mutex>& lock) {
  // A handler is served once; the consumer calls next_runs() again for more.
  Waiter served = std::exchange(waiter_, Waiter{});
  std::vector<Item> items = std::exchange(items_, {});
  pending_ = 0;
  // The queue is empty now: a producer that found it full may go on.
  if (std::exchange(producer_stalled_, false)) wake_();
  lock.unlock();
  served.runtime->spawn([handler = std::move(served.handler), items = std::move(items)]() mutable {
    handler(std::move(items));
  });
}

void EventQueue::next_runs(AsyncRuntime& runtime, Handler handler) {
  std::unique_lock lock(mutex_);
  waiter_ = Waiter{std::move(handler), &runtime};
  // Items queued before the end are delivered first; the call after them gets the empty vector.
  if (!items_.empty() || ended_) serve(lock);
}

void EventQueue::abandon() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    items_.clear();
    pending_ = 0;
  }
  wake_();
}

EventStream::EventStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

void EventStream::next_runs(std::function<void(std::vector<Item>)> handler) {
  shared_->queue->next_runs(*shared_->runtime, std::move(handler));
}

}  // namespace runtime::process
