// The tray's menu model, its label updates and lock, and the close handshake's
// counters and watchdog decisions, on a headless handle and a fake clock.

#include "tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "support/headless_app.hpp"

namespace {

namespace tray = app_lib::tray;
using runtime::tray::IconEvent;
using tray::CloseRequestState;
using tray::TrayMenuItems;
using tray::TrayState;
using namespace std::chrono_literals;

// The state has to be registered before the app is built, because the tray functions take only a
// handle and look the state up through it.
test_support::HeadlessApp headless() {
  runtime::Builder builder;
  builder.manage<TrayState>();
  return test_support::build_headless(builder);
}

// Takes the plain handle type, which HeadlessApp derives from. The items go into the app's own
// state, and the returned ones refer to the same menu items, so a test can watch what a later
// label update does to them.
TrayMenuItems store_menu(const runtime::AppHandle& app) {
  auto made = tray::make_menu();
  if (!made) throw std::runtime_error(made.error().message);
  auto stored = app.state<TrayState>().with_menu_items(
      [&](std::optional<TrayMenuItems>& items) { items = made->items; });
  if (!stored) throw std::runtime_error(stored.error().message);
  return made->items;
}

// Throwing inside the callback is what poisons the lock. The exception must also reach the caller
// unchanged, which the expected type checks.
void poison(TrayState& state) {
  EXPECT_THROW((void)state.with_menu_items(
                   [](std::optional<TrayMenuItems>&) { throw std::logic_error("x"); }),
               std::logic_error);
}

TEST(TrayMenu, HoldsShowThenQuitAsTheSameItemsItHandsOut) {
  auto made = tray::make_menu();
  ASSERT_TRUE(made) << made.error().message;
  // A reference into the made menu, so the text set through the other handle further down can be
  // read here without fetching the items again.
  const auto& items = made->menu.items();
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].id(), "show");
  EXPECT_EQ(items[0].text(), "Show Window");
  EXPECT_EQ(items[1].id(), "quit");
  EXPECT_EQ(items[1].text(), "Quit");
  EXPECT_TRUE(items[0].enabled());
  EXPECT_TRUE(items[1].enabled());
  // Checks that both handles stand for one item. Equal ids and texts alone would also hold for
  // separate copies, and updating those would leave the menu as it was.
  EXPECT_TRUE(items[0].same_item(made->items.show_item));
  EXPECT_TRUE(items[1].same_item(made->items.quit_item));

  ASSERT_TRUE(made->items.quit_item.set_text("Quit App"));
  EXPECT_EQ(items[1].text(), "Quit App");
}

TEST(TrayLabels, BeforeTheTrayExistsSucceedAndChangeNothing) {
  auto app = headless();
  // The state is registered but holds no items yet, so there is nothing to label and the call
  // still succeeds.
  EXPECT_TRUE(tray::set_tray_labels(app, "Show", "Leave"));
  auto stored = app.state<TrayState>().with_menu_items(
      [](const std::optional<TrayMenuItems>& items) { return items.has_value(); });
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

TEST(TrayLabels, ChangeBothTextsOrNeither) {
  // An empty error means the update must succeed; the last two fields are the texts expected
  // afterwards in either case.
  struct Case {
    std::string show;
    std::string quit;
    std::optional<std::string> error;
    std::string show_after;
    std::string quit_after;
  };
  // Four bytes with a nul in the middle. Without the length the string would stop at "Sh" and pass
  // as valid.
  const std::string nul("Sh\0w", 4);
  const std::string nul_error = "invalid menu item text: contains a nul character";
  // Either text can be the one refused. In the row with "Show" and a byte that UTF-8 never
  // contains, the first text is valid, so both must be checked before the first is set.
  const std::vector<Case> cases{
      {"Show Window", "Quit App", std::nullopt, "Show Window", "Quit App"},
      {"", "", std::nullopt, "", ""},
      {"  显示窗口 <b>&amp;", "_Quit", std::nullopt, "  显示窗口 <b>&amp;", "_Quit"},
      {nul, "Leave", nul_error, "Show Window", "Quit"},
      // A good first text does not change while the second is refused.
      {"Show", "Qu\xff", "invalid menu item text: not valid utf-8", "Show Window", "Quit"},
      {"X", std::string("bad\0quit", 8), nul_error, "Show Window", "Quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.show + " / " + c.quit);
    // A new app for each row, since an earlier row's labels would otherwise still be in the state.
    auto app = headless();
    const TrayMenuItems items = store_menu(app);
    auto r = tray::set_tray_labels(app, c.show, c.quit);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().message), c.error);
    EXPECT_EQ(items.show_item.text(), c.show_after);
    EXPECT_EQ(items.quit_item.text(), c.quit_after);
  }
}

TEST(TrayLabels, RepeatedTextsSucceedEveryTime) {
  auto app = headless();
  const TrayMenuItems items = store_menu(app);
  // From the second pass on the texts are already in place, and setting them again must still
  // succeed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tray::set_tray_labels(app, "Show Window", "Quit App"));
  EXPECT_EQ(items.quit_item.text(), "Quit App");
}

TEST(TrayLock, APoisonedLockFailsLabelsAndSetupWithItsText) {
  auto app = headless();
  const TrayMenuItems items = store_menu(app);
  // The state is reached by reference through the app, so the calls below meet this same poisoned
  // lock.
  poison(app.state<TrayState>());

  auto labels = tray::set_tray_labels(app, "Show", "Leave");
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().message, "failed to lock tray menu state");
  EXPECT_EQ(items.show_item.text(), "Show Window");

  // Setup uses the same lock as the labels and must hand back its error rather than let an
  // exception out.
  auto setup = tray::setup(app);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message, "failed to lock tray menu state");
}

// Follows the two counters through three requests. Beginning a request raises the request counter
// and returns it; an acknowledgement brings the other counter up to the latest request. The pair
// goes from 0 and 0 to 1 and 0, then 2 and 0, 2 and 2 after the acknowledgement, and finally 3 and
// 2.
TEST(CloseHandshake, RequestsAreNumberedAndAnAckCoversThoseMadeSoFar) {
  TrayState state;
  // An ack with no request stands for nothing: the first request still needs its own.
  tray::acknowledge_close_requests(state);
  EXPECT_EQ(state.close_ack_seq.load(), 0U);
  EXPECT_EQ(tray::begin_close_request(state), 1U);
  // The last argument says the wait is over; with false this request would still be pending.
  EXPECT_EQ(tray::close_request_state(1, state.close_request_seq, state.close_ack_seq, true),
            CloseRequestState::Unanswered);

  EXPECT_EQ(tray::begin_close_request(state), 2U);
  tray::acknowledge_close_requests(state);
  // The counter jumps from 0 to 2, so one acknowledgement answers both requests made before it.
  EXPECT_EQ(state.close_ack_seq.load(), 2U);
  EXPECT_EQ(tray::close_request_state(2, state.close_request_seq, state.close_ack_seq, true),
            CloseRequestState::Acknowledged);

  // The acknowledgement stays at 2, which is below 3, so the new request is unanswered again.
  EXPECT_EQ(tray::begin_close_request(state), 3U);
  EXPECT_EQ(tray::close_request_state(3, state.close_request_seq, state.close_ack_seq, true),
            CloseRequestState::Unanswered);
}

TEST(CloseHandshake, StateOfARequestFromTheCounters) {
  // Here n is the request being asked about, and the two counters are given directly, so
  // combinations are tested without making the requests.
  struct Case {
    std::uint64_t n, request_seq, ack_seq;
    bool wait_over;
    CloseRequestState expected;
  };
  // The order of the decisions shows in the rows: a later request wins first, then an
  // acknowledgement, and only then does the end of the wait separate pending from unanswered. With
  // 1, 2 and 2 the request is superseded although the acknowledgement covers it.
  const std::vector<Case> cases{
      {1, 1, 0, false, CloseRequestState::Pending},
      {1, 1, 1, false, CloseRequestState::Acknowledged},
      {1, 2, 0, false, CloseRequestState::Superseded},
      {1, 1, 0, true, CloseRequestState::Unanswered},
      {1, 1, 1, true, CloseRequestState::Acknowledged},
      {1, 2, 0, true, CloseRequestState::Superseded},
      // The later request decides, acknowledged or not.
      {1, 2, 2, true, CloseRequestState::Superseded},
      // An earlier acknowledgement does not cover a later request.
      {2, 2, 1, true, CloseRequestState::Unanswered},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1, true, CloseRequestState::Unanswered},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, true, CloseRequestState::Acknowledged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.n << " " << c.request_seq << " " << c.ack_seq << " " << c.wait_over);
    // The rows at the top of the range need plain comparisons of the counters: adding 1 to the
    // largest value would wrap to 0 and give the wrong state.
    EXPECT_EQ(tray::close_request_state(c.n, c.request_seq, c.ack_seq, c.wait_over), c.expected);
  }
}

TEST(CloseHandshake, WatchdogWaitsThenHidesOnlyAnUnansweredLatestRequest) {
  // The action runs after the watch has started and before its check, which is the time when a
  // real answer or a second close could arrive.
  struct Case {
    const char* during_wait;
    std::function<void(TrayState&)> act;
    bool hides;
  };
  const std::vector<Case> cases{
      {"nothing", [](TrayState&) {}, true},
      {"ack", [](TrayState& s) { tray::acknowledge_close_requests(s); }, false},
      {"later request", [](TrayState& s) { tray::begin_close_request(s); }, false},
      {"later request, then ack",
       [](TrayState& s) {
         tray::begin_close_request(s);
         tray::acknowledge_close_requests(s);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.during_wait);
    TrayState state;
    const std::uint64_t n = tray::begin_close_request(state);
    // These replace the timer and the window. The first callback records the delay and keeps the
    // check instead of waiting, and the second counts how often the window would be hidden.
    std::vector<std::chrono::milliseconds> waits;
    std::function<void()> check;
    int hidden = 0;
    tray::watch_close_request(state, n,
                              {[&](std::chrono::milliseconds d, std::function<void()> later) {
                                 waits.push_back(d);
                                 check = std::move(later);
                               },
                               [&] { ++hidden; }});
    // Pending while it waits: nothing is hidden yet.
    EXPECT_EQ(waits, std::vector{1500ms});
    // Calling an empty std::function throws, so the test stops here if no check was handed over.
    ASSERT_TRUE(check);
    EXPECT_EQ(hidden, 0);
    c.act(state);
    // Stands for the timer running out. The check has to read the counters now, not when the watch
    // began, or it would miss what the action changed. After a second close the request counter is
    // 2, so the check for request 1 leaves the window alone.
    check();
    EXPECT_EQ(hidden, c.hides ? 1 : 0);
  }
}

TEST(TrayIcon, LeftReleaseAndLeftDoubleClickShowTheWindowNothingElseDoes) {
  using K = IconEvent::Kind;
  using B = IconEvent::Button;
  using S = IconEvent::ButtonState;
  // Each row is one icon event and whether it should bring the window up.
  struct Case {
    K kind;
    B button;
    S state;
    bool shows;
  };
  // Enter, Move, Leave and Scroll come with button None and state Up. Up is also the state of a
  // left release, so the state alone cannot decide; the kind and the button must match too.
  const std::vector<Case> cases{
      {K::Click, B::Left, S::Up, true},         {K::DoubleClick, B::Left, S::Up, true},
      {K::DoubleClick, B::Left, S::Down, true}, {K::Click, B::Left, S::Down, false},
      {K::Click, B::Right, S::Up, false},       {K::Click, B::Middle, S::Up, false},
      {K::DoubleClick, B::Right, S::Up, false}, {K::Enter, B::None, S::Up, false},
      {K::Move, B::None, S::Up, false},         {K::Leave, B::None, S::Up, false},
      {K::Scroll, B::None, S::Up, false},
  };
  for (const Case& c : cases) {
    // The numbers of the enum values identify the failing row.
    SCOPED_TRACE(testing::Message() << int(c.kind) << " " << int(c.button) << " " << int(c.state));
    IconEvent event{c.kind, c.button, c.state};
    EXPECT_EQ(tray::icon_event_shows_window(event), c.shows);
  }
}

}  // namespace
