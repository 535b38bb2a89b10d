// The tray's menu model, its label updates and lock, and which icon events show
// the window.

#include "tray_menu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "support/headless_app.hpp"

namespace {

namespace tray_menu = app_lib::tray_menu;
using runtime::tray::IconEvent;
using tray_menu::TrayMenuItems;
using tray_menu::TrayMenuState;

// No state is registered with this app: the tests here pass their TrayMenuState to each call
// themselves.
test_support::HeadlessApp headless() {
  runtime::Builder builder;
  return test_support::build_headless(builder);
}

// Puts a state into the condition where menu items exist, and returns the same items so a test can
// read their texts after an update. It returns a value, so it reports failure by throwing; the
// ASSERT macros need a void function.
TrayMenuItems store_menu(TrayMenuState& state) {
  auto made = tray_menu::make_menu();
  if (!made) throw std::runtime_error(made.error().message);
  auto stored =
      state.with_menu_items([&](std::optional<TrayMenuItems>& items) { items = made->items; });
  if (!stored) throw std::runtime_error(stored.error().message);
  return made->items;
}

// The exception passes out through with_menu_items and leaves the lock poisoned, so later uses of
// the state fail. The cast drops a result that is never produced.
void poison(TrayMenuState& state) {
  EXPECT_THROW((void)state.with_menu_items(
                   [](std::optional<TrayMenuItems>&) { throw std::logic_error("x"); }),
               std::logic_error);
}

TEST(TrayMenu, HoldsShowThenQuitAsTheSameItemsItHandsOut) {
  auto made = tray_menu::make_menu();
  ASSERT_TRUE(made) << made.error().message;
  const auto& items = made->menu.items();
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].id(), "show");
  EXPECT_EQ(items[0].text(), "Show Window");
  EXPECT_EQ(items[1].id(), "quit");
  EXPECT_EQ(items[1].text(), "Quit");
  EXPECT_TRUE(items[0].enabled());
  EXPECT_TRUE(items[1].enabled());
  // Identity matters more than equal text here: a label changed through the handed-out item must
  // show up in the menu, as the last lines check.
  EXPECT_TRUE(items[0].same_item(made->items.show_item));
  EXPECT_TRUE(items[1].same_item(made->items.quit_item));

  ASSERT_TRUE(made->items.quit_item.set_text("Quit App"));
  EXPECT_EQ(items[1].text(), "Quit App");
}

TEST(TrayLabels, BeforeTheTrayExistsSucceedAndChangeNothing) {
  TrayMenuState state;
  EXPECT_TRUE(tray_menu::set_tray_labels(state, "Show", "Leave"));
  // Two layers: the outer result says whether the lock was taken, the inner bool whether items
  // were stored.
  auto stored = state.with_menu_items(
      [](const std::optional<TrayMenuItems>& items) { return items.has_value(); });
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

TEST(TrayLabels, ChangeBothTextsOrNeither) {
  struct Case {
    std::string show;
    std::string quit;
    std::optional<std::string> error;
    std::string show_after;
    std::string quit_after;
  };
  // The length is given because a plain C string would end at the nul and become "Sh", which is
  // valid text.
  const std::string nul("Sh\0w", 4);
  const std::string nul_error = "invalid menu item text: contains a nul character";
  // Empty text, markup and leading spaces are accepted and kept as they are. The refused rows
  // expect "Show Window" and "Quit", the texts make_menu starts with, and so prove that neither
  // label moved.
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
    // A new state for each case, so every row starts from the default texts.
    TrayMenuState state;
    const TrayMenuItems items = store_menu(state);
    auto r = tray_menu::set_tray_labels(state, c.show, c.quit);
    // Turns the result into an optional message, so success and refusal are compared in one line.
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().message), c.error);
    EXPECT_EQ(items.show_item.text(), c.show_after);
    EXPECT_EQ(items.quit_item.text(), c.quit_after);
  }
}

TEST(TrayLabels, RepeatedTextsSucceedEveryTime) {
  TrayMenuState state;
  const TrayMenuItems items = store_menu(state);
  // The first pass changes "Quit" to "Quit App"; the next two set a text that is already there,
  // which must not count as an error.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tray_menu::set_tray_labels(state, "Show Window", "Quit App"));
  }
  EXPECT_EQ(items.quit_item.text(), "Quit App");
}

TEST(TrayLock, APoisonedLockFailsLabelsAndSetupWithItsText) {
  TrayMenuState state;
  const TrayMenuItems items = store_menu(state);
  // Must come after the items are stored, since storing them goes through the same lock.
  poison(state);

  auto labels = tray_menu::set_tray_labels(state, "Show", "Leave");
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().message, "failed to lock tray menu state");
  // The default text is still there, so the failed call changed nothing.
  EXPECT_EQ(items.show_item.text(), "Show Window");

  // The temporary app lives until the end of this statement; only the result is used after it.
  auto setup = tray_menu::setup(headless(), state);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message, "failed to lock tray menu state");
}

TEST(TrayIcon, LeftReleaseAndLeftDoubleClickShowTheWindowNothingElseDoes) {
  using K = IconEvent::Kind;
  using B = IconEvent::Button;
  using S = IconEvent::ButtonState;
  struct Case {
    K kind;
    B button;
    S state;
    bool shows;
  };
  // A single left click counts on release only, so one press and release shows the window once. A
  // left double click counts in either button state. The pointer events carry no button and never
  // show it.
  const std::vector<Case> cases{
      {K::Click, B::Left, S::Up, true},         {K::DoubleClick, B::Left, S::Up, true},
      {K::DoubleClick, B::Left, S::Down, true}, {K::Click, B::Left, S::Down, false},
      {K::Click, B::Right, S::Up, false},       {K::Click, B::Middle, S::Up, false},
      {K::DoubleClick, B::Right, S::Up, false}, {K::Enter, B::None, S::Up, false},
      {K::Move, B::None, S::Up, false},         {K::Leave, B::None, S::Up, false},
      {K::Scroll, B::None, S::Up, false},
  };
  for (const Case& c : cases) {
    // Scoped enums have no printed form of their own, so their numbers are shown.
    SCOPED_TRACE(testing::Message() << int(c.kind) << " " << int(c.button) << " " << int(c.state));
    IconEvent event{c.kind, c.button, c.state};
    EXPECT_EQ(tray_menu::icon_event_shows_window(event), c.shows);
  }
}

}  // namespace
