// Composition of the program: plug-ins, managed states, hooks and handlers, in
// the order the application is put together.
#include "lib.hpp"

#include <cstdio>
#include <memory>
#include <optional>

#include "backend/backend.hpp"
#include "backend/state.hpp"
#include "close_handshake.hpp"
#include "config.hpp"
#include "dispatcher.hpp"
#include "external_link/external_link.hpp"
#include "names.hpp"
#include "run_events.hpp"
#include "runtime/app.hpp"
#include "runtime/log.hpp"
#include "runtime/plugins.hpp"
#include "runtime/thread.hpp"
#include "tray_and_close.hpp"

namespace app_lib {

namespace {

using runtime::AppHandle;
using runtime::Result;

Result<void> setup(const AppHandle& app, TrayAndClose& state) {
  if (auto r = backend::setup(app); !r) return r;
  Result<void> tray = tray_menu::setup(app, state.menu);
  // A failed setup ends the program; the backend launched above must not outlive it.
  if (!tray) app.state<backend::BackendState>().stop();
  return tray;
}

}  // namespace

int run() {
  runtime::Builder builder;
  builder.plugin(runtime::plugins::updater());
  // The tray menu's and the close handshake's state is handed to the modules
  // that use it; managed, it lives as long as the application.
  auto state = std::make_shared<TrayAndClose>();
  builder.invoke_handler([state](const AppHandle& app, runtime::Invoke& invoke) {
    return dispatch(app, *state, invoke);
  });
  builder.manage<backend::BackendState>();
  builder.manage(state);
  builder.setup([state](const AppHandle& app) { return setup(app, *state); });
  builder.on_external_navigation([](const AppHandle& app, const std::string& url) {
    // The opener logs its own refusals and failures.
    (void)external_link::open_external_link(app, url);
  });
  builder.on_window_event([state](const AppHandle& app, const runtime::Window& /*window*/,
                                  runtime::WindowEvent& event) {
    if (event.kind != runtime::WindowEvent::Kind::CloseRequested) return;
    // Closing never closes: the page is asked what to do.
    event.prevent_close = true;
    close_handshake::request_close(app, state->close_handshake);
  });

  // The context is large; build it on a roomy stack while this thread waits.
  std::optional<Result<runtime::Context>> context;
  auto started =
      runtime::run_with_stack(8U << 20U, [&] { context.emplace(config::build_context()); });
  if (!started || !context || !*context) {
    std::fprintf(stderr, "failed to create the configuration context: %s\n",
                 !started  ? started.error().message.c_str()
                 : context ? context->error().message.c_str()
                           : "no result");
    return 101;
  }

  auto app = builder.build(std::move(**context));
  if (!app) {
    std::fprintf(stderr, "[%.*s] Fatal startup error: %s\n", static_cast<int>(product_name.size()),
                 product_name.data(), app.error().message.c_str());
    return 1;
  }
  const int status = app->run([state](const AppHandle& handle, runtime::RunEvent& event) {
    on_run_event(handle, state->close_handshake, event);
  });
  // The async runtime's threads are joined: nothing of ours logs any more.
  runtime::log::shutdown();
  return status;
}

}  // namespace app_lib
