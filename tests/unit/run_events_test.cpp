// What the running application's events become.
#include "run_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "backend/state.hpp"
#include "close_handshake.hpp"
#include "support/headless_app.hpp"

namespace {

using app_lib::close_handshake::CloseHandshake;

// The backend state is registered here because the tests look it up from the app to watch its
// generation.
test_support::HeadlessApp headless() {
  runtime::Builder builder;
  builder.manage<app_lib::backend::BackendState>();
  return test_support::build_headless(builder);
}

TEST(RunEvents, AnExitWithoutACodeIsPreventedAndBecomesACloseRequest) {
  auto app = headless();
  auto close = std::make_shared<CloseHandshake>();
  // No exit code is given; the next test passes 0, and that difference alone decides between a
  // close request and a real exit.
  runtime::RunEvent event{runtime::RunEvent::Kind::ExitRequested, std::nullopt};
  app_lib::on_run_event(app, close, event);
  EXPECT_TRUE(event.prevent_exit);
  EXPECT_EQ(close->request_seq.load(), 1U);
}

TEST(RunEvents, AnExitWithACodeStopsTheBackendAndGoesAhead) {
  auto app = headless();
  auto& backend = app.state<app_lib::backend::BackendState>();
  // Read before the event, so that exactly one more afterwards means one stop and not two.
  const auto generation = backend.generation.load();
  const auto started = std::chrono::steady_clock::now();
  auto close = std::make_shared<CloseHandshake>();
  runtime::RunEvent event{runtime::RunEvent::Kind::ExitRequested, 0};
  app_lib::on_run_event(app, close, event);
  EXPECT_FALSE(event.prevent_exit);
  // The handler may not return early: stopping the backend holds up the exit for at least half a
  // second.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(backend.generation.load(), generation + 1);  // stopped: the generation retired
  EXPECT_EQ(close->request_seq.load(), 0U);
}

// A logout or a kill: the program's own orderly exit, with no close request.
TEST(RunEvents, TheSystemsRequestToEndTakesTheOrderlyExit) {
  auto app = headless();
  auto& backend = app.state<app_lib::backend::BackendState>();
  const auto generation = backend.generation.load();
  auto close = std::make_shared<CloseHandshake>();
  runtime::RunEvent event{runtime::RunEvent::Kind::EndRequested, std::nullopt};
  app_lib::on_run_event(app, close, event);
  // The immediate exit is held back because the stop runs in a task of its own, after the handler
  // may have returned.
  EXPECT_TRUE(event.prevent_exit);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for that task; after ten seconds the loop gives up, and the check below fails instead of
  // the test hanging.
  while (backend.generation.load() == generation && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(backend.generation.load(), generation + 1);  // the exit task stopped it
  EXPECT_EQ(close->request_seq.load(), 0U);
}

// Whatever way the program took out, a backend still held does not outlive it.
TEST(RunEvents, TheFinalExitStopsTheBackend) {
  auto app = headless();
  auto& backend = app.state<app_lib::backend::BackendState>();
  const auto generation = backend.generation.load();
  runtime::RunEvent event{runtime::RunEvent::Kind::Exit, 1};
  app_lib::on_run_event(app, std::make_shared<CloseHandshake>(), event);
  // Checked at once, without polling: this is the last event, so the stop must be complete when
  // the handler returns.
  EXPECT_EQ(backend.generation.load(), generation + 1);  // stopped: the generation retired
}

}  // namespace
