#include "tray.hpp"

#include "backend/backend.hpp"

namespace app_lib::tray {

namespace {

using runtime::AppHandle;
using runtime::Result;
using runtime::tray::IconEvent;
using runtime::tray::MenuItem;

constexpr std::string_view kTooltip = product_name;

// The window map belongs to the main thread: look the window up there.
template <class F>
void with_main_window(const AppHandle& app, F&& fn) {
  app.run_on_main([app, fn = std::forward<F>(fn)] {
    if (auto window = app.window(kMainWindow)) fn(*window);
  });
}

// The watchdog waits on the async runtime's timer: no thread sleeps, and the
// runtime's shutdown drops a watch still pending.
void start_close_watchdog(const AppHandle& app, std::uint64_t n) {
  watch_close_request(app.state<TrayState>(), n,
                      {[app](std::chrono::milliseconds delay, std::function<void()> check) {
                         app.async().after(delay, std::move(check));
                       },
                       [app] { hide_main_window(app); }});
}

}  // namespace

Result<TrayMenu> make_menu() {
  TrayMenu made{{},
                {MenuItem(std::string(kShowItemId), "Show Window"),
                 MenuItem(std::string(kQuitItemId), "Quit")}};
  if (auto r = made.menu.append(made.items.show_item); !r) return r.error();
  if (auto r = made.menu.append(made.items.quit_item); !r) return r.error();
  return made;
}

Result<void> setup(const AppHandle& app) {
  auto made = make_menu();
  if (!made) return made.error();
  auto stored = app.state<TrayState>().with_menu_items(
      [&](std::optional<TrayMenuItems>& items) { items = made->items; });
  if (!stored) return stored;

  runtime::tray::IconSpec spec;
  spec.menu = std::move(made->menu);
  spec.tooltip = kTooltip;
  spec.image = app.config().default_window_icon;
  spec.on_menu_event = on_menu_event;
  spec.on_icon_event = on_icon_event;
  auto built = runtime::tray::build_icon(app, std::move(spec));
  if (!built) return built.error();
  return {};
}

void on_menu_event(const AppHandle& app, const runtime::tray::MenuEvent& event) {
  if (event.id == kShowItemId) {
    show_main_window(app);
  } else if (event.id == kQuitItemId) {
    exit_app(app);
  }
}

bool icon_event_shows_window(const IconEvent& event) {
  if (event.button != IconEvent::Button::Left) return false;
  if (event.kind == IconEvent::Kind::DoubleClick) return true;
  return event.kind == IconEvent::Kind::Click && event.button_state == IconEvent::ButtonState::Up;
}

void on_icon_event(const AppHandle& app, const IconEvent& event) {
  if (icon_event_shows_window(event)) show_main_window(app);
}

void show_main_window(const AppHandle& app) {
  // A destroyed main window comes back on its start page: the tray and a
  // second start are the user's only ways back to it.
  app.run_on_main([app] {
    auto window = app.window_or_create(kMainWindow);
    if (!window) return;
    window->show();
    window->unminimize();
    window->set_focus();
  });
}

void hide_main_window(const AppHandle& app) {
  with_main_window(app, [](const runtime::Window& window) { window.hide(); });
}

Result<void> set_tray_labels(const AppHandle& app, const std::string& show,
                             const std::string& quit) {
  auto items = app.state<TrayState>().with_menu_items(
      [](const std::optional<TrayMenuItems>& stored) { return stored; });
  if (!items) return items.error();
  if (!*items) return {};
  // Both texts are checked before either changes: a refused pair leaves the menu as it was.
  if (auto r = runtime::tray::check_text(show); !r) return r;
  if (auto r = runtime::tray::check_text(quit); !r) return r;
  if (auto r = (*items)->show_item.set_text(show); !r) return r;
  return (*items)->quit_item.set_text(quit);
}

std::uint64_t begin_close_request(TrayState& state) {
  return state.close_request_seq.fetch_add(1) + 1;
}

void acknowledge_close_requests(TrayState& state) {
  state.close_ack_seq.store(state.close_request_seq.load());
}

CloseRequestState close_request_state(std::uint64_t n, std::uint64_t request_seq,
                                      std::uint64_t ack_seq, bool wait_over) {
  if (request_seq != n) return CloseRequestState::Superseded;
  if (ack_seq >= n) return CloseRequestState::Acknowledged;
  return wait_over ? CloseRequestState::Unanswered : CloseRequestState::Pending;
}

void watch_close_request(TrayState& state, std::uint64_t n, CloseWatch watch) {
  watch.after(kCloseAnswerWait, [&state, n, hide = std::move(watch.hide)] {
    const std::uint64_t request_seq = state.close_request_seq.load();
    const std::uint64_t ack_seq = state.close_ack_seq.load();
    if (close_request_state(n, request_seq, ack_seq, true) == CloseRequestState::Unanswered) {
      hide();
    }
  });
}

void request_close(const AppHandle& app) {
  const std::uint64_t n = begin_close_request(app.state<TrayState>());
  app.emit(kCloseRequestedEvent, nullptr);
  start_close_watchdog(app, n);
}

Result<void> ack_close(const AppHandle& app) {
  acknowledge_close_requests(app.state<TrayState>());
  return {};
}

Result<void> minimize_to_tray(const AppHandle& app) {
  hide_main_window(app);
  return {};
}

void exit_app(const AppHandle& app) {
  show_main_window(app);
  app.emit(kShutdownStartedEvent, nullptr);
  app.async().spawn([app] {
    // The stop's result does not matter: the exit happens either way.
    backend::stop_and_wait(app, [app](const Result<void>& /*stopped*/) { app.exit(0); });
  });
}

Result<void> quit_app(const AppHandle& app) {
  exit_app(app);
  return {};
}

}  // namespace app_lib::tray
