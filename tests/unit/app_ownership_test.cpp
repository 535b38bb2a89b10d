// The App owns the async runtime: its end drops what is queued, stops and
// joins the blocking work, and ends the event streams of children still running.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/process.hpp"
#include "support/headless_app.hpp"
#include "support/process_events.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HeadlessApp;

HeadlessApp headless() {
  runtime::Builder builder;
  return test_support::build_headless(builder);
}

TEST(AppOwnership, TasksHoldingTheHandleDoNotKeepTheApplicationAlive) {
  std::weak_ptr<runtime::detail::AppInner> inner;
  {
    HeadlessApp app = headless();
    inner = app.inner();
    // Each holds the handle, and through it the runtime that holds the task.
    app.async().after(std::chrono::hours(1), [app = app.handle()] { (void)app; });
    app.async().spawn([app = app.handle()] { std::this_thread::sleep_for(20ms); });
  }
  EXPECT_TRUE(inner.expired());
}

TEST(AppOwnership, ItsEndStopsAndJoinsABlockingTaskThatUsesIt) {
  std::atomic<bool> stopped{false};
  std::atomic<bool> returned{false};
  std::weak_ptr<runtime::detail::AppInner> inner;
  {
    HeadlessApp app = headless();
    inner = app.inner();
    std::promise<void> started;
    auto spawned = app.async().spawn_blocking([&, app = app.handle()](const std::stop_token& stop) {
      started.set_value();
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      stopped = wake.wait_for(lock, stop, std::chrono::hours(1), [] { return false; }) ||
                stop.stop_requested();
      // Still using the application after the stop was asked for.
      (void)app.config();
      returned = true;
    });
    ASSERT_TRUE(spawned) << spawned.error().message;
    started.get_future().get();
  }
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(inner.expired());
}

TEST(AppOwnership, ItsEndEndsTheEventStreamOfAChildStillRunning) {
  std::optional<HeadlessApp> app(headless());
  runtime::process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo up; exec sleep 1000"};
  auto spawned = runtime::process::spawn(app->async(), command);
  ASSERT_TRUE(spawned) << spawned.error().message;
  const auto first = test_support::next_items(spawned->events);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(test_support::describe(*first), std::vector<std::string>{"out:up\n"});

  // A handler still waiting when the runtime goes is dropped, not called: its
  // promise is broken. That happens only once the stream has ended, which the
  // child, still running, has not done by itself.
  std::future<std::vector<runtime::process::Item>> waiting = test_support::ask(spawned->events);

  app.reset();
  // Ended without a termination: the child is left running, and still ours to kill.
  if (waiting.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the stream did not end";
  } else {
    try {
      waiting.get();
      ADD_FAILURE() << "the waiting handler was called";
    } catch (const std::future_error& error) {
      EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
  }
  const auto pid = static_cast<pid_t>(spawned->child.pid());
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(runtime::process::kill(std::move(spawned->child)));
  // Nobody reaps it any more.
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

}  // namespace
