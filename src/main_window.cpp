#include "main_window.hpp"

#include "names.hpp"
#include "runtime/tray.hpp"

namespace app_lib::main_window {

void show(const runtime::AppHandle& app) {
  // A destroyed main window comes back on its start page: the tray and a
  // second start are the user's only ways back to it.
  app.run_on_main([app] {
    auto window = app.window_or_create(main_window_label);
    if (!window) return;
    window->show();
    window->unminimize();
    window->set_focus();
  });
}

void hide(const runtime::AppHandle& app) {
  // The window list belongs to the main thread: the lookup happens there.
  app.run_on_main([app] {
    if (auto window = app.window(main_window_label)) runtime::tray::hide_to_tray(app, *window);
  });
}

}  // namespace app_lib::main_window
