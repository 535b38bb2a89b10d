#include "runtime/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

using runtime::AsyncRuntime;
using namespace std::chrono_literals;

TEST(AsyncRuntime, SpawnRunsOffTheCallingThread) {
  AsyncRuntime rt;
  std::promise<std::thread::id> ran_on;
  rt.spawn([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

TEST(AsyncRuntime, AfterFiresNoSoonerThanTheDelay) {
  AsyncRuntime rt;
  const auto delay = 50ms;
  const auto start = std::chrono::steady_clock::now();
  std::promise<std::chrono::steady_clock::time_point> fired;
  rt.after(delay, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  EXPECT_GE(fired.get_future().get() - start, delay);
}

TEST(AsyncRuntime, ManyTasksAllRun) {
  constexpr int tasks = 2000;
  AsyncRuntime rt(3);
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < tasks; ++i) {
    auto task = [&] {
      if (done.fetch_add(1) + 1 == tasks) all.set_value();
    };
    if (i % 2 == 0) {
      rt.spawn(task);
    } else {
      rt.after(std::chrono::milliseconds(i % 7), task);
    }
  }
  all.get_future().get();
  EXPECT_EQ(done.load(), tasks);
}

TEST(AsyncRuntime, DestructorWaitsForRunningTasksAndDropsPendingTimers) {
  std::atomic<bool> finished{false};
  std::atomic<bool> timer_ran{false};
  {
    AsyncRuntime rt;
    std::promise<void> started;
    rt.spawn([&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    rt.after(std::chrono::hours(1), [&] { timer_ran = true; });
    started.get_future().get();
  }
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(timer_ran.load());
}

// What the runtime holds for a task: set when the task runs or is destroyed.
struct Traces {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
};

struct Tracked {
  explicit Tracked(std::shared_ptr<Traces> t) : traces(std::move(t)) {}
  Tracked(Tracked&& other) noexcept : traces(std::move(other.traces)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (traces) traces->destroyed = true;
  }
  std::shared_ptr<Traces> traces;
};

TEST(AsyncRuntimeShutdown, StopsAndJoinsBlockingTasksAndDropsWhatIsQueued) {
  AsyncRuntime rt;
  std::promise<void> blocking_started;
  std::atomic<bool> blocking_returned{false};
  auto started = rt.spawn_blocking([&](const std::stop_token& stop) {
    blocking_started.set_value();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Would wait for an hour unless the stop is requested.
    wake.wait_for(lock, stop, std::chrono::hours(1), [] { return false; });
    std::this_thread::sleep_for(20ms);  // shutdown waits for the return, not only the request
    blocking_returned = true;
  });
  ASSERT_TRUE(started) << started.error().message;
  blocking_started.get_future().get();

  auto timer = std::make_shared<Traces>();
  rt.after(std::chrono::hours(1), [held = Tracked(timer)] { held.traces->ran = true; });

  rt.shutdown();
  EXPECT_TRUE(blocking_returned.load());
  EXPECT_FALSE(timer->ran.load());
  EXPECT_TRUE(timer->destroyed.load()) << "a pending timer's task outlived the shutdown";
}

TEST(AsyncRuntimeShutdown, TasksHandedOverLaterAreDroppedUnrun) {
  AsyncRuntime rt;
  rt.shutdown();
  rt.shutdown();  // again: nothing left to do
  auto spawned = std::make_shared<Traces>();
  auto timed = std::make_shared<Traces>();
  auto blocking = std::make_shared<Traces>();
  rt.spawn([held = Tracked(spawned)] { held.traces->ran = true; });
  rt.after(0ms, [held = Tracked(timed)] { held.traces->ran = true; });
  auto started = rt.spawn_blocking(
      [held = Tracked(blocking)](const std::stop_token&) { held.traces->ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "the async runtime has shut down");
  for (const auto* t : {spawned.get(), timed.get(), blocking.get()}) {
    EXPECT_FALSE(t->ran.load());
    EXPECT_TRUE(t->destroyed.load());
  }
}

TEST(AsyncRuntimeShutdownDeathTest, FromOneOfItsOwnTasksIsAFatalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rt = std::make_shared<AsyncRuntime>(2);
        std::promise<void> never;
        rt->spawn([owner = rt] { owner->shutdown(); });
        never.get_future().wait_for(std::chrono::seconds(30));
      },
      "the async runtime was shut down from one of its own tasks");
}

}  // namespace
