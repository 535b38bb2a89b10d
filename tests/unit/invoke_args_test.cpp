// Reading a call's named arguments: the error text comes before any work.
#include <gtest/gtest.h>

#include "runtime/app.hpp"

namespace {

runtime::Invoke call(nlohmann::json args) {
  runtime::Invoke invoke;
  invoke.command = "set_tray_labels";
  invoke.window_label = "main";
  invoke.args = std::move(args);
  return invoke;
}

TEST(InvokeArgs, StringArguments) {
  struct Case {
    nlohmann::json args;
    std::string error;  // empty: the value "Show"
  };
  const std::string prefix = "invalid args `showWindow` for command `set_tray_labels`: ";
  const Case cases[] = {
      {{{"showWindow", "Show"}, {"extra", 1}}, ""},
      {nlohmann::json::object(), prefix + "missing required key showWindow"},
      {{{"showWindow", nullptr}}, prefix + "missing required key showWindow"},
      {{{"showWindow", 3}}, prefix + "invalid type: number, expected a string"},
      {{{"showWindow", {1, 2}}}, prefix + "invalid type: array, expected a string"},
  };
  for (const auto& c : cases) {
    auto value = call(c.args).arg<std::string>("showWindow");
    if (c.error.empty()) {
      ASSERT_TRUE(value.has_value()) << c.args;
      EXPECT_EQ(*value, "Show");
    } else {
      ASSERT_FALSE(value.has_value()) << c.args;
      EXPECT_EQ(value.error().message, c.error);
    }
  }
}

TEST(InvokeArgs, OptionalAndChannelArguments) {
  EXPECT_FALSE(call({}).optional_arg<std::string>("label")->has_value());
  EXPECT_EQ(call({{"label", "main"}}).optional_arg<std::string>("label")->value(), "main");
  EXPECT_FALSE(call({{"label", true}}).optional_arg<std::string>("label").has_value());

  auto channel = call({{"onEvent", {{"__velmorChannel", 7}}}}).channel_arg("onEvent");
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->id, 7U);
  EXPECT_EQ(channel->window_label, "main");
  for (const auto& bad :
       {nlohmann::json(7), nlohmann::json{{"id", 7}}, nlohmann::json{{"__velmorChannel", -1}}}) {
    EXPECT_FALSE(call({{"onEvent", bad}}).channel_arg("onEvent").has_value()) << bad;
  }
}

}  // namespace
