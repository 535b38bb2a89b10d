#include "runtime/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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

}  // namespace

TEST(AsyncRuntimeOwnership, LastOwnerLettingGoOnAWorkerDoesNotEndTheProgram) {
  auto runtime = std::make_shared<runtime::AsyncRuntime>(2);
  std::promise<void> released;
  auto* raw = runtime.get();
  raw->spawn([owner = std::move(runtime), &released]() mutable {
    owner.reset();  // the pool is destroyed from inside one of its own tasks
    released.set_value();
  });
  EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
