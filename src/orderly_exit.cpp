#include "orderly_exit.hpp"

#include "backend/backend.hpp"
#include "main_window.hpp"

namespace app_lib::orderly_exit {

void exit_app(const runtime::AppHandle& app) {
  main_window::show(app);
  end_app(app);
}

void end_app(const runtime::AppHandle& app) {
  // A start from now on waits for this one to end instead of reaching it.
  app.leave_single_instance();
  app.emit(kShutdownStartedEvent, nullptr);
  app.async().spawn([app] {
    // The stop's result does not matter: the exit happens either way.
    backend::stop_and_wait(app, [app](const runtime::Result<void>& /*stopped*/) { app.exit(0); });
  });
}

}  // namespace app_lib::orderly_exit
