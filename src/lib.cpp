// Composition of the program: plug-ins, managed states, hooks and handlers, in
// the order the application is put together.
#include "lib.hpp"

#include <cstdio>
#include <optional>

#include "backend/backend.hpp"
#include "backend/state.hpp"
#include "config.hpp"
#include "dispatcher.hpp"
#include "runtime/app.hpp"
#include "runtime/log.hpp"
#include "runtime/plugins.hpp"
#include "runtime/thread.hpp"
#include "tray.hpp"

namespace app_lib {

namespace {

using runtime::AppHandle;
using runtime::Result;

void stop_backend_at_exit(const AppHandle& app) {
  if (auto r = backend::stop_and_wait_blocking(app); !r) {
    runtime::log::warn("app_lib", "[backend] stop at exit failed: " + r.error().message);
  }
}

Result<void> setup(const AppHandle& app) {
  if (auto r = backend::setup(app); !r) return r;
  return tray::setup(app);
}

void on_run_event(const AppHandle& app, runtime::RunEvent& event) {
  using Kind = runtime::RunEvent::Kind;
  switch (event.kind) {
    case Kind::ExitRequested:
      if (!event.exit_code) {
        // The last window was destroyed: let the page decide.
        event.prevent_exit = true;
        tray::show_main_window(app);
        tray::request_close(app);
      } else {
        stop_backend_at_exit(app);
      }
      break;
    case Kind::Reopen:
      tray::show_main_window(app);
      break;
    case Kind::Ready:
    case Kind::Exit:
      break;
  }
}

}  // namespace

int run() {
  runtime::Builder builder;
  builder.plugin(runtime::plugins::shell())
      .plugin(runtime::plugins::dialog())
      .plugin(runtime::plugins::updater())
      .plugin(runtime::plugins::process());
  builder.invoke_handler(dispatch);
  builder.manage<backend::BackendState>();
  builder.manage<tray::TrayState>();
  builder.setup(setup);
  builder.on_window_event(
      [](const AppHandle& app, const runtime::Window& /*window*/, runtime::WindowEvent& event) {
        if (event.kind != runtime::WindowEvent::Kind::CloseRequested) return;
        // Closing never closes: the page is asked what to do.
        event.prevent_close = true;
        tray::request_close(app);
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
    std::fprintf(stderr, "[Velmor Desktop] Fatal startup error: %s\n", app.error().message.c_str());
    return 1;
  }
  return app->run(on_run_event);
}

}  // namespace app_lib
