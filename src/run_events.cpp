#include "run_events.hpp"

#include "backend/backend.hpp"
#include "backend/state.hpp"
#include "main_window.hpp"
#include "orderly_exit.hpp"
#include "runtime/log.hpp"

namespace app_lib {

namespace {

using runtime::AppHandle;

void stop_backend_at_exit(const AppHandle& app) {
  if (auto r = backend::stop_and_wait_blocking(app); !r) {
    runtime::log::warn("app_lib", "[backend] stop at exit failed: " + r.error().message);
  }
}

}  // namespace

void on_run_event(const AppHandle& app,
                  const std::shared_ptr<close_handshake::CloseHandshake>& close,
                  runtime::RunEvent& event) {
  using Kind = runtime::RunEvent::Kind;
  switch (event.kind) {
    case Kind::ExitRequested:
      if (!event.exit_code) {
        // The last window was destroyed: let the page decide.
        event.prevent_exit = true;
        main_window::show(app);
        close_handshake::request_close(app, close);
      } else {
        stop_backend_at_exit(app);
      }
      break;
    case Kind::Reopen:
      main_window::show(app);
      break;
    case Kind::EndRequested:
      // A logout or a kill: the orderly exit, without asking the page.
      event.prevent_exit = true;
      orderly_exit::end_app(app);
      break;
    case Kind::Exit:
      // Every exit the program takes ends here, a failed setup's too: a backend
      // still held is killed before the process ends.
      app.state<backend::BackendState>().stop();
      break;
    case Kind::Ready:
      break;
  }
}

}  // namespace app_lib
