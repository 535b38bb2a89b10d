// Window lookup by label belongs to the event loop's thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "names.hpp"
#include "runtime/app.hpp"

namespace {

// Checks which threads may look up windows through an app handle: one built normally must die with
// a message naming the called method, while a headless one just finds nothing. Handles here come
// from apps that are never run.
runtime::AppHandle unstarted_app() {
  runtime::Builder builder;
  runtime::Context context;
  context.names = app_lib::runtime_names();
  context.identifier = "app.velmor.WindowLookupTest";
  auto app = builder.build(std::move(context));
  if (!app) std::abort();
  return app->handle();
}

TEST(WindowLookup, AnyOtherThreadThanTheEventLoopsIsAFatalError) {
  // The statements below start threads, so this style re-executes the test binary for each death
  // check instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The app is built inside the statement, so it exists only in the child process.
  EXPECT_DEATH(
      {
        auto app = unstarted_app();
        std::thread([&] { (void)app.window("main"); }).join();
      },
      "AppHandle::window called off the main thread");
  EXPECT_DEATH(
      {
        auto app = unstarted_app();
        std::thread([&] { (void)app.window_or_create("main"); }).join();
      },
      "AppHandle::window_or_create called off the main thread");
  // Before App::run no thread is the event loop's, not even this one.
  EXPECT_DEATH((void)unstarted_app().window("main"),
               "AppHandle::window called off the main thread");
}

TEST(WindowLookup, AHeadlessHandleHasNoWindowsOnAnyThread) {
  runtime::Builder builder;
  auto built = builder.build_headless(runtime::Context{}, runtime::Paths{});
  // Stops the test here on a failed build, before built is dereferenced.
  ASSERT_TRUE(built);
  const runtime::AppHandle app = built->handle();
  EXPECT_FALSE(app.window("main"));
  std::thread([&] {
    EXPECT_FALSE(app.window("main"));
    EXPECT_FALSE(app.window_or_create("main"));
  }).join();
}

}  // namespace
