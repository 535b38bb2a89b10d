// What the running application's events become.
#include "run_events.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "backend/state.hpp"
#include "support/headless_app.hpp"
#include "tray.hpp"

namespace {

test_support::HeadlessApp headless() {
  runtime::Builder builder;
  builder.manage<app_lib::backend::BackendState>();
  builder.manage<app_lib::tray::TrayState>();
  return test_support::build_headless(builder);
}

TEST(RunEvents, AnExitWithoutACodeIsPreventedAndBecomesACloseRequest) {
  auto app = headless();
  auto& tray = app.state<app_lib::tray::TrayState>();
  const auto before = tray.close_request_seq.load();
  runtime::RunEvent event{runtime::RunEvent::Kind::ExitRequested, std::nullopt};
  app_lib::on_run_event(app, event);
  EXPECT_TRUE(event.prevent_exit);
  EXPECT_EQ(tray.close_request_seq.load(), before + 1);
}

TEST(RunEvents, AnExitWithACodeStopsTheBackendAndGoesAhead) {
  auto app = headless();
  auto& backend = app.state<app_lib::backend::BackendState>();
  const auto generation = backend.generation.load();
  const auto started = std::chrono::steady_clock::now();
  runtime::RunEvent event{runtime::RunEvent::Kind::ExitRequested, 0};
  app_lib::on_run_event(app, event);
  EXPECT_FALSE(event.prevent_exit);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(backend.generation.load(), generation + 1);  // stopped: the generation retired
  EXPECT_EQ(app.state<app_lib::tray::TrayState>().close_request_seq.load(), 0U);
}

// Whatever way the program took out, a backend still held does not outlive it.
TEST(RunEvents, TheFinalExitStopsTheBackend) {
  auto app = headless();
  auto& backend = app.state<app_lib::backend::BackendState>();
  const auto generation = backend.generation.load();
  runtime::RunEvent event{runtime::RunEvent::Kind::Exit, 1};
  app_lib::on_run_event(app, event);
  EXPECT_EQ(backend.generation.load(), generation + 1);  // stopped: the generation retired
}

}  // namespace
