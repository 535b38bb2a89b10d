#pragma once
// The tray icon with its two-item menu, the only two things the program does
// to the main window (show it, hide it), the close handshake with the page and
// the orderly exit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "guarded.hpp"
#include "names.hpp"
#include "runtime/app.hpp"
#include "runtime/result.hpp"
#include "runtime/tray.hpp"

namespace app_lib::tray {

inline constexpr std::string_view kMainWindow = main_window;
inline constexpr std::string_view kShowItemId = "show";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kCloseRequestedEvent = "velmor-close-requested";
inline constexpr std::string_view kShutdownStartedEvent = "velmor-shutdown-started";
inline constexpr std::string_view kLockFailed = "failed to lock tray menu state";
// How long a close request waits for a page before the window goes to the tray.
inline constexpr std::chrono::milliseconds kCloseAnswerWait{1500};

// The same item objects as in the tray menu: a text set here is the one shown.
struct TrayMenuItems {
  runtime::tray::MenuItem show_item;
  runtime::tray::MenuItem quit_item;
};

class TrayState {
 public:
  // The close handshake's counters, outside the lock: the latest request's
  // number, and the latest number a page acknowledged.
  // NOLINTBEGIN(cppcoreguidelines-non-private-member-variables-in-classes)
  std::atomic<std::uint64_t> close_request_seq{0};
  std::atomic<std::uint64_t> close_ack_seq{0};
  // NOLINTEND(cppcoreguidelines-non-private-member-variables-in-classes)

  // Runs fn on the stored items under the lock. A throw out of fn poisons the
  // lock, and every later call fails with "failed to lock tray menu state".
  template <class F>
  auto with_menu_items(F&& fn) {
    return menu_items_.with(std::forward<F>(fn));
  }

 private:
  Guarded<std::optional<TrayMenuItems>> menu_items_{std::string(kLockFailed)};
};

struct TrayMenu {
  runtime::tray::Menu menu;
  TrayMenuItems items;
};

// "Show Window" then "Quit", with no separator.
runtime::Result<TrayMenu> make_menu();

// Builds the menu, keeps its items in TrayState and builds the tray icon.
runtime::Result<void> setup(const runtime::AppHandle& app);

void on_menu_event(const runtime::AppHandle& app, const runtime::tray::MenuEvent& event);
void on_icon_event(const runtime::AppHandle& app, const runtime::tray::IconEvent& event);
// A left click, at the button's release, or a left double click.
bool icon_event_shows_window(const runtime::tray::IconEvent& event);

// Any thread; they post to the main thread and do not wait. Without a main
// window they do nothing.
void show_main_window(const runtime::AppHandle& app);
void hide_main_window(const runtime::AppHandle& app);

// Before the tray exists it succeeds and changes nothing. Either both texts
// change or, when the menu cannot show one of them, neither does.
runtime::Result<void> set_tray_labels(const runtime::AppHandle& app, const std::string& show,
                                      const std::string& quit);

// The close handshake. A request is numbered, announced to the pages and
// watched; one the pages leave unacknowledged hides the window.
void request_close(const runtime::AppHandle& app);
// Acknowledges every request made so far. Always succeeds.
runtime::Result<void> ack_close(const runtime::AppHandle& app);
// Always succeeds.
runtime::Result<void> minimize_to_tray(const runtime::AppHandle& app);

// The counters' side of the handshake.
std::uint64_t begin_close_request(TrayState& state);
void acknowledge_close_requests(TrayState& state);

enum class CloseRequestState : std::uint8_t { Pending, Acknowledged, Superseded, Unanswered };
// Where request n stands, given the counters and whether its wait is over.
// A later request decides in its place, even when this one was acknowledged.
CloseRequestState close_request_state(std::uint64_t n, std::uint64_t request_seq,
                                      std::uint64_t ack_seq, bool wait_over);

// The watchdog of request n: once the wait is over, hides the window if the
// request is still the latest and unacknowledged. `after` runs the check
// later (the async runtime's timer); the state must outlive it.
struct CloseWatch {
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  std::function<void()> hide;
};
void watch_close_request(TrayState& state, std::uint64_t n, CloseWatch watch);

// The orderly exit: the window is shown, the pages are told, then on the
// async runtime the backend is stopped and exit code 0 requested. Returns at once.
void exit_app(const runtime::AppHandle& app);
// The same, for the page. Always succeeds.
runtime::Result<void> quit_app(const runtime::AppHandle& app);

}  // namespace app_lib::tray
