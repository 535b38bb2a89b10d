// Accelerators as pages write them, read into modifiers and one key.
#include "accelerator.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using runtime::detail::accelerator_text;
using runtime::detail::parse_accelerator;

TEST(Accelerator, ParsesTheUsualForms) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+S", "Ctrl+Shift+S"},
      {"CommandOrControl+q", "Ctrl+Q"},
      {"ctrl+alt+delete", "Ctrl+Alt+Delete"},
      {"Control+Option+Del", "Ctrl+Alt+Delete"},
      {"Cmd+Shift+4", "Super+Shift+4"},
      {"Super+Space", "Super+Space"},
      {"Meta+Return", "Super+Enter"},
      {"Shift+F5", "Shift+F5"},
      {"F24", "F24"},
      {"Alt+ArrowUp", "Alt+Up"},
      {"Ctrl+PageDown", "Ctrl+PageDown"},
      {"Ctrl++", "Ctrl++"},
      {"Ctrl+Plus", "Ctrl++"},
      {"Ctrl+-", "Ctrl+-"},
      {"Ctrl+/", "Ctrl+/"},
      {"Shift+Ctrl+Alt+Super+X", "Ctrl+Super+Alt+Shift+X"},
      {"Esc", "Escape"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(accelerator_text(*parsed), c.canonical) << c.text;
  }
  auto s = parse_accelerator("CmdOrCtrl+Shift+S");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->ctrl && s->shift && !s->alt && !s->super);
  EXPECT_EQ(s->key, "S");
}

TEST(Accelerator, RefusesWhatNamesNoKey) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "empty"},
      {"Ctrl+", "ends with \"+\""},
      {"Ctrl++Shift", "has an empty part"},
      {"Ctrl+Ctrl+S", "repeats a modifier"},
      {"Hyper+S", "unknown modifier \"Hyper\""},
      {"Ctrl+Shift", "unknown key \"Shift\""},
      {"Ctrl+F25", "unknown key \"F25\""},
      {"Ctrl+F0", "unknown key \"F0\""},
      {"Ctrl+F05", "unknown key \"F05\""},
      {"Ctrl+SS", "unknown key \"SS\""},
      {"Ctrl+é", "unknown key \"é\""},
      {"Ctrl+ S", "unknown key \" S\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message,
              "invalid accelerator \"" + std::string(c.text) + "\": " + c.reason);
  }
}

}  // namespace
