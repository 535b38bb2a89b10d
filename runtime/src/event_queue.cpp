#include "event_queue.hpp"

#include <utility>

namespace runtime::process {

namespace {

void deliver(AsyncRuntime& runtime, EventQueue::Handler handler, std::optional<Event> event) {
  runtime.spawn([handler = std::move(handler), event = std::move(event)]() mutable {
    handler(std::move(event));
  });
}

}  // namespace

std::size_t cost_of(const Event& event) {
  if (const auto* out = std::get_if<Stdout>(&event)) return event_overhead + out->bytes.size();
  if (const auto* err = std::get_if<Stderr>(&event)) return event_overhead + err->bytes.size();
  if (const auto* failure = std::get_if<Failure>(&event)) {
    return event_overhead + failure->message.size();
  }
  return event_overhead;
}

EventQueue::EventQueue(std::function<void()> wake, std::size_t capacity)
    : wake_(std::move(wake)), capacity_(capacity) {}

bool EventQueue::has_room() {
  const std::lock_guard lock(mutex_);
  if (abandoned_ || pending_ < capacity_) return true;
  producer_stalled_ = true;
  return false;
}

void EventQueue::push(Event event) {
  std::unique_lock lock(mutex_);
  if (handler_) {
    Handler waiting = std::exchange(handler_, nullptr);
    AsyncRuntime* target = std::exchange(runtime_, nullptr);
    lock.unlock();
    deliver(*target, std::move(waiting), std::move(event));
    return;
  }
  if (abandoned_) return;
  pending_ += cost_of(event);
  events_.push_back(std::move(event));
  lock.unlock();
  ready_.notify_one();
}

void EventQueue::finish() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  if (handler_) {
    Handler waiting = std::exchange(handler_, nullptr);
    AsyncRuntime* target = std::exchange(runtime_, nullptr);
    lock.unlock();
    deliver(*target, std::move(waiting), std::nullopt);
    return;
  }
  lock.unlock();
  ready_.notify_all();
}

Event EventQueue::take_front() {
  Event event = std::move(events_.front());
  events_.pop_front();
  pending_ -= cost_of(event);
  if (producer_stalled_ && pending_ < capacity_ / 2) {
    producer_stalled_ = false;
    wake_();
  }
  return event;
}

std::optional<Event> EventQueue::recv() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !events_.empty() || ended_; });
  if (events_.empty()) return std::nullopt;
  return take_front();
}

void EventQueue::next(AsyncRuntime& runtime, Handler handler) {
  std::unique_lock lock(mutex_);
  if (!events_.empty()) {
    Event event = take_front();
    lock.unlock();
    deliver(runtime, std::move(handler), std::move(event));
  } else if (ended_) {
    lock.unlock();
    deliver(runtime, std::move(handler), std::nullopt);
  } else {
    handler_ = std::move(handler);
    runtime_ = &runtime;
  }
}

void EventQueue::abandon() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    events_.clear();
    pending_ = 0;
  }
  wake_();
}

EventStream::EventStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::optional<Event> EventStream::recv() {
  return shared_->queue->recv();
}

void EventStream::next(AsyncRuntime& runtime, std::function<void(std::optional<Event>)> handler) {
  shared_->queue->next(runtime, std::move(handler));
}

}  // namespace runtime::process
