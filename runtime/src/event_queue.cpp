/*
 * Passes events from a producer to a consumer under one mutex, with the cost of what is queued
 * kept in pending_. A push does not check the capacity: the producer asks has_room() first, and a
 * refusal is remembered so that a later take can wake it. The consumer either blocks in recv() or
 * leaves a Waiter, which serve() clears, fills with what is queued and runs through the runtime's
 * spawn once the lock is released. Queued events are delivered before the end is reported.
 */
#include "event_queue.hpp"

#include <iterator>
#include <utility>

namespace runtime::process {

std::size_t cost_of(const Event& event) {
  if (const auto* out = std::get_if<Stdout>(&event)) return event_overhead + out->bytes.size();
  if (const auto* err = std::get_if<Stderr>(&event)) return event_overhead + err->bytes.size();
  if (const auto* failure = std::get_if<Failure>(&event)) {
    return event_overhead + failure->message.size();
  }
  return event_overhead;
}

std::size_t cost_of(const OutputRun& run) {
  // A run of 3 events with 10 bytes costs 64 * 3 + 10 = 202, the same as its events one by one, so
  // take_front() can subtract it piece by piece.
  return event_overhead * run.size() + run.bytes.size();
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
  std::vector<Event> one;
  one.push_back(std::move(event));
  push(std::move(one));
}

void EventQueue::push(std::vector<Event> batch) {
  if (batch.empty()) return;
  std::unique_lock lock(mutex_);
  if (abandoned_) return;
  for (Event& event : batch) {
    // Measured before the move, which may leave the event's string empty.
    pending_ += cost_of(event);
    items_.emplace_back(std::move(event));
  }
  queued(lock);
}

void EventQueue::push(OutputRun run) {
  if (run.size() == 0) return;
  std::unique_lock lock(mutex_);
  if (abandoned_) return;
  pending_ += cost_of(run);
  items_.emplace_back(std::move(run));
  queued(lock);
}

void EventQueue::queued(std::unique_lock<std::mutex>& lock) {
  if (waiter_) {
    serve(lock);
    return;
  }
  // Unlocked first, so that the woken thread does not run straight into a held mutex.
  lock.unlock();
  ready_.notify_one();
}

void EventQueue::finish() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  if (waiter_) {
    serve(lock);
    return;
  }
  lock.unlock();
  ready_.notify_all();
}

Event EventQueue::take_front() {
  Event event;
  if (auto* run = std::get_if<OutputRun>(&items_.front())) {
    std::string bytes(run->chunk(front_taken_++));
    event = run->is_stderr ? Event(Stderr{std::move(bytes)}) : Event(Stdout{std::move(bytes)});
    // The run stays in front until its last chunk is out; the index then restarts at 0 for the
    // next item.
    if (front_taken_ == run->size()) {
      items_.pop_front();
      front_taken_ = 0;
    }
  } else {
    event = std::move(std::get<Event>(items_.front()));
    items_.pop_front();
  }
  pending_ -= cost_of(event);
  wake_stalled_producer();
  return event;
}

std::vector<Event> EventQueue::take_all() {
  std::vector<Event> batch;
  while (!items_.empty()) batch.push_back(take_front());
  return batch;
}

std::vector<Item> EventQueue::take_items() {
  if (front_taken_ > 0) {
    // Only what next() has not handed out yet stays in the run.
    auto& run = std::get<OutputRun>(items_.front());
    // With ends {3, 7, 12} and two events taken, gone is 7: the last 5 bytes stay and ends becomes
    // {5}.
    const std::size_t gone = run.ends[front_taken_ - 1];
    run.bytes.erase(0, gone);
    run.ends.erase(run.ends.begin(), run.ends.begin() + static_cast<std::ptrdiff_t>(front_taken_));
    // The ends are offsets into bytes, so they shift by what was erased in front of them.
    for (std::size_t& end : run.ends) end -= gone;
    front_taken_ = 0;
  }
  std::vector<Item> items(std::make_move_iterator(items_.begin()),
                          std::make_move_iterator(items_.end()));
  items_.clear();
  pending_ = 0;
  wake_stalled_producer();
  return items;
}

void EventQueue::wake_stalled_producer() {
  // Waiting for half the capacity spares a wake-up per event: a stalled producer of a 4 MiB queue
  // resumes below 2 MiB. The mutex is held here, so wake_ must not call back into the queue.
  if (producer_stalled_ && pending_ < capacity_ / 2) {
    producer_stalled_ = false;
    wake_();
  }
}

void EventQueue::serve(std::unique_lock<std::mutex>& lock) {
  // Emptied before the handler is handed on, so each request is answered once; for more events the
  // consumer has to ask again.
  Waiter served = std::exchange(waiter_, Waiter{});
  if (served.runs) {
    std::vector<Item> items = take_items();
    lock.unlock();
    served.runtime->spawn([handler = std::move(served.runs), items = std::move(items)]() mutable {
      handler(std::move(items));
    });
    return;
  }
  if (served.batch) {
    std::vector<Event> batch = take_all();
    lock.unlock();
    served.runtime->spawn([handler = std::move(served.batch), batch = std::move(batch)]() mutable {
      handler(std::move(batch));
    });
    return;
  }
  std::optional<Event> event;
  // Nothing queued means the end here, because serve() runs only after a push or once ended_ is
  // set.
  if (!items_.empty()) event = take_front();
  lock.unlock();
  served.runtime->spawn([handler = std::move(served.one), event = std::move(event)]() mutable {
    handler(std::move(event));
  });
}

std::optional<Event> EventQueue::recv() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !items_.empty() || ended_; });
  // Reached with an empty queue only after finish(), so what was pushed before it is still read.
  if (items_.empty()) return std::nullopt;
  return take_front();
}

void EventQueue::next(AsyncRuntime& runtime, Handler handler) {
  std::unique_lock lock(mutex_);
  // There is one slot for all three kinds of request; a new one takes the place of one still
  // waiting.
  waiter_ = Waiter{std::move(handler), nullptr, nullptr, &runtime};
  if (!items_.empty() || ended_) serve(lock);
}

void EventQueue::next_batch(AsyncRuntime& runtime, BatchHandler handler) {
  std::unique_lock lock(mutex_);
  waiter_ = Waiter{nullptr, std::move(handler), nullptr, &runtime};
  if (!items_.empty() || ended_) serve(lock);
}

void EventQueue::next_runs(AsyncRuntime& runtime, RunsHandler handler) {
  std::unique_lock lock(mutex_);
  waiter_ = Waiter{nullptr, nullptr, std::move(handler), &runtime};
  if (!items_.empty() || ended_) serve(lock);
}

void EventQueue::abandon() {
  {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    items_.clear();
    front_taken_ = 0;
    pending_ = 0;
  }
  // Called even if no stall was recorded, and outside the lock, so the producer may call
  // has_room() from it.
  wake_();
}

EventStream::EventStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::optional<Event> EventStream::recv() {
  return shared_->queue->recv();
}

void EventStream::next(std::function<void(std::optional<Event>)> handler) {
  shared_->queue->next(*shared_->runtime, std::move(handler));
}

void EventStream::next_batch(std::function<void(std::vector<Event>)> handler) {
  shared_->queue->next_batch(*shared_->runtime, std::move(handler));
}

void EventStream::next_runs(std::function<void(std::vector<Item>)> handler) {
  shared_->queue->next_runs(*shared_->runtime, std::move(handler));
}

}  // namespace runtime::process
