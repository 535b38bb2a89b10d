// Reading a call's named arguments: the error text comes before any work.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runtime/app.hpp"

namespace {

// Builds calls by hand and checks how their named arguments are read, either as a value or as the
// exact text of the refusal. This helper fills an Invoke with one fixed command, window and
// channel key, so each test varies just the arguments and, in one place, the frame. The tests then
// read through arg, optional_arg or channel_arg, which return a value or an error whose message
// names both argument and command. No state is shared between the tests.
runtime::Invoke call(nlohmann::json args, std::uint64_t frame = 3) {
  runtime::Invoke invoke;
  invoke.command = "set_tray_labels";
  invoke.window_label = "main";
  invoke.frame = frame;
  invoke.channel_key = "__velmorChannel";
  invoke.args = std::move(args);
  return invoke;
}

TEST(InvokeArgs, StringArguments) {
  struct Case {
    nlohmann::json args;
    std::string error;  // empty: the value "Show"
  };
  const std::string prefix = "invalid args `showWindow` for command `set_tray_labels`: ";
  // An argument the call did not ask for, such as extra, is no error. A null value gets the same
  // text as a missing key, while a value of another type is named by its JSON type.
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

TEST(InvokeArgs, IntegersMustFitTheirType) {
  const std::string prefix = "invalid args `id` for command `set_tray_labels`: ";
  const std::string u64_range = "expected an integer from 0 to 18446744073709551615";
  const auto parsed = [](const char* text) { return nlohmann::json::parse(text); };
  // As pages send them (parsed text) and as native code builds them.
  struct U64Case {
    nlohmann::json id;
    std::string error;  // empty: the value 'value'
    std::uint64_t value = 0;
  };
  // The parser stores 7 as unsigned, the C++ literal 7 is stored as signed, and both must read as
  // 7. The text 18446744073709551616 is one past the 64-bit range, so the parser keeps it as a
  // floating-point number and the error speaks of type, like 1.0, rather than of range.
  const U64Case u64_cases[] = {
      {parsed("0"), "", 0},
      {parsed("7"), "", 7},
      {parsed("18446744073709551615"), "", UINT64_MAX},
      {7, "", 7},
      {parsed("-1"), prefix + "invalid value: -1, " + u64_range},
      {-1, prefix + "invalid value: -1, " + u64_range},
      {parsed("-9223372036854775808"),
       prefix + "invalid value: -9223372036854775808, " + u64_range},
      {parsed("1.0"), prefix + "invalid type: number, expected an integer"},
      {parsed("18446744073709551616"), prefix + "invalid type: number, expected an integer"},
  };
  for (const auto& c : u64_cases) {
    auto value = call({{"id", c.id}}).arg<std::uint64_t>("id");
    if (c.error.empty()) {
      // The streamed part is evaluated only when the assertion fails, so error() is not touched on
      // a result that holds a value.
      ASSERT_TRUE(value.has_value()) << c.id << ": " << value.error().message;
      EXPECT_EQ(*value, c.value);
    } else {
      ASSERT_FALSE(value.has_value()) << c.id;
      EXPECT_EQ(value.error().message, c.error);
    }
  }
  // Narrower types are checked against their own range.
  EXPECT_EQ(*call({{"id", parsed("65535")}}).arg<std::uint16_t>("id"), 65535);
  // 65536 is one past the largest 16-bit value; it must be refused with the range of the requested
  // type rather than wrap to 0.
  EXPECT_EQ(call({{"id", parsed("65536")}}).arg<std::uint16_t>("id").error().message,
            prefix + "invalid value: 65536, expected an integer from 0 to 65535");
  EXPECT_EQ(*call({{"id", parsed("-2147483648")}}).arg<std::int32_t>("id"), INT32_MIN);
  EXPECT_EQ(
      call({{"id", parsed("2147483648")}}).arg<std::int32_t>("id").error().message,
      prefix + "invalid value: 2147483648, expected an integer from -2147483648 to 2147483647");
  EXPECT_EQ(*call({{"id", parsed("-5")}}).arg<std::int64_t>("id"), -5);
}

TEST(InvokeArgs, OptionalAndChannelArguments) {
  // Two layers are checked here: the outer result says whether reading worked, the inner optional
  // whether the argument was there. A missing label is a success with nothing inside, while the
  // boolean below fails the outer layer.
  EXPECT_FALSE(call({}).optional_arg<std::string>("label")->has_value());
  EXPECT_EQ(call({{"label", "main"}}).optional_arg<std::string>("label")->value(), "main");
  EXPECT_FALSE(call({{"label", true}}).optional_arg<std::string>("label").has_value());

  auto channel = call({{"onEvent", {{"__velmorChannel", 7}}}}).channel_arg("onEvent");
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->id, 7U);
  EXPECT_EQ(channel->window_label, "main");
  EXPECT_EQ(channel->frame, 3U);  // it belongs to the calling document
  // A document without an event link could never hear the Channel.
  auto unlinked = call({{"onEvent", {{"__velmorChannel", 7}}}}, 0).channel_arg("onEvent");
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(
      unlinked.error().message,
      "invalid args `onEvent` for command `set_tray_labels`: the calling frame has no event link");
  // A bare number, an object without the channel key and a negative id are each refused.
  for (const auto& bad :
       {nlohmann::json(7), nlohmann::json{{"id", 7}}, nlohmann::json{{"__velmorChannel", -1}}}) {
    EXPECT_FALSE(call({{"onEvent", bad}}).channel_arg("onEvent").has_value()) << bad;
  }
}

}  // namespace
