// Decoding a bridge call off the wire: the percent-encoded name and the JSON
// object of arguments, each refused with its own error. (The method comes
// first, in the request path: bridge_serve_test.)
#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "bridge.hpp"
#include "runtime/app.hpp"

namespace {

using nlohmann::json;
using runtime::detail::max_call_body;

// The decoded name and arguments travel together, so one Result carries either a whole call or the
// first error met.
struct Call {
  std::string command;
  json args;
};

// The name, then the arguments, as the request path decodes them (with the
// access check between the two there).
runtime::Result<Call> decode_call(std::string_view path, std::string_view body) {
  // The name's error is returned before the body is looked at, so "/%zz" with the body "[]"
  // reports the bad escape and not the arguments.
  auto command = runtime::detail::decode_command(path);
  if (!command) return command.error();
  // The decoded name goes in, not the raw path, so a refusal for "/event%2Elisten" names
  // `event.listen`.
  auto args = runtime::detail::decode_args(*command, body);
  if (!args) return args.error();
  // Both parts are moved only here, because decode_args still needs the name for its error text.
  return Call{std::move(*command), std::move(*args)};
}

const std::string not_object = "the arguments are not a JSON object";

// Spells the expected text out by hand instead of asking the runtime for it, so a changed wording
// shows up as a failure in the tests that use it.
std::string args_error(const std::string& command, const std::string& reason) {
  return "invalid args `args` for command `" + command + "`: " + reason;
}

// An empty body counts as an empty object, and whitespace around the object is allowed. Just one
// leading slash is dropped, and it may be missing: "//double" gives "/double" and "no-slash" stays
// as it is. Escapes take hex digits of either case, and an escaped slash becomes part of the name.
TEST(BridgeRequest, DecodesCalls) {
  struct Case {
    std::string path;
    std::string body;
    std::string command;
    json args;
  };
  const Case cases[] = {
      {"/app.version", "", "app.version", json::object()},
      {"/backend_port", "{}", "backend_port", json::object()},
      {"/set_tray_labels",
       R"({"showWindow":"Show","quit":"Quit"})",
       "set_tray_labels",
       {{"showWindow", "Show"}, {"quit", "Quit"}}},
      {"/path.join", " \n{\"paths\": [\"a\", \"b\"]}\t ", "path.join", {{"paths", {"a", "b"}}}},
      {"/event%2Elisten",
       R"({"event":"e","handler":1})",
       "event.listen",
       {{"event", "e"}, {"handler", 1}}},
      {"/a%2fb%20c", "", "a/b c", json::object()},
      {"/%E2%9C%93", "", "\u2713", json::object()},
      {"/%F0%9F%98%80x", "", "\U0001F600x", json::object()},
      {"//double", "", "/double", json::object()},
      {"no-slash", "", "no-slash", json::object()},
      {"/x",
       R"({"nested":{"deep":[null,true,1.5,"\u00e9"]}})",
       "x",
       {{"nested", {{"deep", {nullptr, true, 1.5, "\u00e9"}}}}}},
  };
  for (const auto& c : cases) {
    auto call = decode_call(c.path, c.body);
    ASSERT_TRUE(call) << c.path << ": " << call.error().message;
    EXPECT_EQ(call->command, c.command) << c.path;
    EXPECT_EQ(call->args, c.args) << c.path;
  }
}

TEST(BridgeRequest, RefusesWhatDoesNotDecode) {
  struct Case {
    std::string path;
    std::string body;
    std::string error;
  };
  // One text covers an escape cut short ("%", "%4"), a digit that is not hex ("%4g") and a sign
  // ("%+1"), which a lenient integer parser would take as a number.
  const std::string bad_escape = "invalid command name: a bad percent escape";
  const std::string nul = "invalid command name: a NUL byte";
  const std::string not_utf8 = "invalid command name: not UTF-8";
  // The explicit lengths 4, 6 and 8 keep the NUL bytes in the strings. Built from the literal
  // alone, "/a\0b" would end at the NUL and become the valid name "a". A body of one space is
  // refused although an empty one is accepted.
  const Case cases[] = {
      // The name is looked at first, then the body.
      {"/%zz", "[]", bad_escape},
      {"/", "", "invalid command name: empty"},
      {"", "", "invalid command name: empty"},
      {"/%", "", bad_escape},
      {"/ab%4", "", bad_escape},
      {"/%4g", "", bad_escape},
      {"/%+1", "", bad_escape},
      {"/a%00b", "", nul},
      {std::string("/a\0b", 4), "", nul},
      {"/%FF", "", not_utf8},
      {"/%C3", "", not_utf8},           // cut short
      {"/%C0%AF", "", not_utf8},        // overlong "/"
      {"/%E0%80%AF", "", not_utf8},     // overlong "/"
      {"/%ED%A0%80", "", not_utf8},     // a surrogate
      {"/%F4%90%80%80", "", not_utf8},  // above U+10FFFF
      {"/%80abc", "", not_utf8},        // a lone continuation byte
      {"/backend_port", "[]", args_error("backend_port", not_object)},
      {"/backend_port", "null", args_error("backend_port", not_object)},
      {"/backend_port", "42", args_error("backend_port", not_object)},
      {"/backend_port", R"("{}")", args_error("backend_port", not_object)},
      {"/backend_port", " ", args_error("backend_port", not_object)},
      {"/backend_port", "{", args_error("backend_port", not_object)},
      {"/backend_port", "{}{}", args_error("backend_port", not_object)},
      {"/backend_port", "{} x", args_error("backend_port", not_object)},
      // The parser would stop at the NUL and take what comes before it.
      {"/backend_port", std::string("{}\0]]]", 6), args_error("backend_port", not_object)},
      {"/backend_port", std::string("{\"a\":1}\0", 8), args_error("backend_port", not_object)},
      {"/backend_port", "{\"a\":\"\xff\"}",
       args_error("backend_port", "the arguments are not valid utf-8")},
      {"/backend_port", "{/*c*/}", args_error("backend_port", not_object)},
      {"/event%2Elisten", "[]", args_error("event.listen", not_object)},
  };
  for (const auto& c : cases) {
    auto call = decode_call(c.path, c.body);
    ASSERT_FALSE(call) << c.path << " " << c.body;
    EXPECT_EQ(call.error().message, c.error) << c.path << " " << c.body;
  }
}

// The limit is inclusive: a body of exactly max_call_body bytes decodes, and one more byte is
// refused.
TEST(BridgeRequest, BodyLimitIsSixteenMebibytes) {
  // One object of exactly the limit, then the same one byte longer.
  const std::string head = R"({"a":")";
  const std::string tail = R"("})";
  // The opening text takes 6 bytes and the closing text 2, so 16777216 - 8 = 16777208 letters fill
  // the body to the limit.
  std::string body = head + std::string(max_call_body - head.size() - tail.size(), 'x') + tail;
  // The body is sized from max_call_body itself, so this comparison with 16 << 20 is what pins the
  // constant's value.
  ASSERT_EQ(body.size(), std::size_t{16} << 20U);
  auto at_limit = decode_call("/x", body);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->args["a"].get_ref<const std::string&>().size(), body.size() - 8);

  // The extra letter goes inside the string, before the closing quote and brace. The JSON stays
  // well formed, which leaves its size as the one reason to refuse it.
  body.insert(body.size() - tail.size(), "x");
  auto over = decode_call("/x", body);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, args_error("x", "the arguments are larger than 16 MiB"));
}

// Arrays nested `levels` deep, or objects when given their opening text.
std::string nested(std::size_t levels, const std::string& open = "[", const std::string& inner = "",
                   const std::string& close = "]") {
  std::string out;
  // Two levels of the defaults give "[[]]". With the opening {"a": and the inner text 0 they give
  // {"a":{"a":0}}; objects need that inner text, since a key without a value is not JSON.
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

// The limit is 128 levels with the arguments object counted: 1 + 127 nested levels pass and 1 +
// 128 are refused, for arrays and objects alike. The scan has to follow strings and their escapes,
// or brackets in plain text would count as depth.
TEST(BridgeRequest, NestingIsLimitedBeforeAnythingIsBuilt) {
  const std::string too_deep =
      args_error("event.emit", "the arguments are nested deeper than 128 levels");
  struct Case {
    std::string body;
    bool ok;
  };
  // The arguments object is the first level.
  const Case cases[] = {
      {R"({"payload":)" + nested(127) + "}", true},
      {R"({"payload":)" + nested(127, "{\"a\":", "0", "}") + "}", true},
      {R"({"payload":)" + nested(128) + "}", false},
      {R"({"payload":)" + nested(128, "{\"a\":", "0", "}") + "}", false},
      {R"({"event":"e","payload":)" + nested(100000) + "}", false},
      // Brackets inside strings are text, escaped quotes included.
      {R"({"payload":")" + std::string(1000, '[') + R"("})", true},
      {R"({"payload":"\"[[[[","x":)" + nested(127) + "}", true},
      {R"({"payload":"\\",")" + std::string(1000, '{') + R"(":1})", true},
      // Siblings do not add up; only depth counts.
      {R"({"a":)" + nested(127) + R"(,"b":)" + nested(127) + "}", true},
      // Deep and malformed: still the depth error, the parser never sees it.
      {nested(100000).substr(0, 150000), false},
  };
  // The bodies run to some 200000 bytes, so a failure prints just the first 80.
  for (const auto& c : cases) {
    auto call = decode_call("/event.emit", c.body);
    EXPECT_EQ(call.has_value(), c.ok) << c.body.substr(0, 80);
    // The EXPECT above does not stop the loop, so the error is read only when there is one.
    if (!c.ok && !call) {
      EXPECT_EQ(call.error().message, too_deep) << c.body.substr(0, 80);
    }
  }
}

TEST(BridgeRequest, TextThatIsNoUtf8IsNamedAsSuch) {
  const std::string invalid = "the arguments are not valid utf-8";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\":\"\xC3\"}", invalid},          // cut short
      {"{\"a\":\"\xED\xA0\x80\"}", invalid},  // a surrogate written as UTF-8
      {"{\"a\x80\":1}", invalid},             // in a key
      {R"({"quit":"\ud83d"})", "the arguments hold a lone surrogate \\ud83d: not valid utf-8"},
      {R"({"quit":"x\uDE00y"})", "the arguments hold a lone surrogate \\uDE00: not valid utf-8"},
      {R"({"a":"\ud83d\u0041"})", "the arguments hold a lone surrogate \\ud83d: not valid utf-8"},
      {R"({"a":"\\ud83d", "b":"\ud800"})",
       "the arguments hold a lone surrogate \\ud800: not valid utf-8"},
  };
  for (const auto& [body, reason] : cases) {
    auto call = decode_call("/set_tray_labels", body);
    ASSERT_FALSE(call) << body;
    EXPECT_EQ(call.error().message, args_error("set_tray_labels", reason)) << body;
  }
  // A whole pair is one character; an escaped backslash before "u" is no escape.
  auto pair = decode_call("/x", R"({"a":"\ud83d\ude00","b":"\\ud83d"})");
  ASSERT_TRUE(pair) << pair.error().message;
  // The pair joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is these four bytes in
  // UTF-8.
  EXPECT_EQ(pair->args["a"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(pair->args["b"], "\\ud83d");
}

// The largest finite double is about 1.8e308, so 1E+309 and a plain run of 400 nines are both too
// large. The range error also wins over the shape errors: a bare 1e400 is no object, yet the
// number is what gets named.
TEST(BridgeRequest, NumbersOutOfRangeAreNamedAsSuch) {
  const std::string out_of_range = "the arguments hold a number out of range";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"x":1e400})", out_of_range},
      {R"({"x":-1e400})", out_of_range},
      {R"({"x":[1,{"y":1E+309}]})", out_of_range},
      {R"({"x":)" + std::string(400, '9') + "}", out_of_range},
      {"1e400", out_of_range},
      {R"({"x":1e400)", out_of_range},  // read before the missing brace
  };
  for (const auto& [body, reason] : cases) {
    auto call = decode_call("/x", body);
    ASSERT_FALSE(call) << body;
    EXPECT_EQ(call.error().message, args_error("x", reason)) << body;
  }
  // Small, huge-but-finite and underflowing numbers are numbers.
  auto fine =
      decode_call("/x", R"({"a":1e-400,"b":1.7976931348623157e308,"c":18446744073709551616})");
  // 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit integer holds, and it
  // must still be accepted.
  ASSERT_TRUE(fine) << fine.error().message;
  // 1e-400 lies below the smallest positive double and rounds to zero, which is not an error.
  EXPECT_EQ(fine->args["a"], 0.0);
}

// The cut is at 64 bytes, not 64 characters, and the ellipsis comes on top of that. After 62
// letters the two-byte "é" ends exactly at byte 64 and stays; after 63 it would end at 65, so the
// whole character goes.
TEST(BridgeRequest, LongNamesAreCutInErrorTexts) {
  using runtime::detail::shown_command;
  const std::string name64(64, 'n');
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"backend_port", "backend_port"},
      {name64, name64},
      {name64 + "x", name64 + ellipsis},
      {std::string(1 << 20, 'a'), std::string(64, 'a') + ellipsis},
      // Never half a character: "é" is two bytes and would straddle the cut.
      {std::string(63, 'a') + "\u00e9z", std::string(63, 'a') + ellipsis},
      {std::string(62, 'a') + "\u00e9z", std::string(62, 'a') + "\u00e9" + ellipsis},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_command(c.name), c.shown) << c.name.size();
  }
  // Each text that quotes a command has to apply the cut itself, so a name of a mebibyte cannot
  // swell any of these messages.
  const std::string huge(1 << 20, 'a');
  const std::string cut = std::string(64, 'a') + ellipsis;
  EXPECT_EQ(runtime::detail::not_allowed(huge), "Command " + cut + " not allowed by ACL");
  EXPECT_EQ(runtime::detail::not_found(huge), "Command " + cut + " not found");
  EXPECT_EQ(runtime::unanswered(huge), "Command " + cut + " ended without an answer");
  EXPECT_EQ(runtime::detail::body_unreadable(huge, "why"),
            "Command " + cut + " refused: the request body could not be read: why");
  // The long name decodes without complaint; the refusal is about the arguments, and only the
  // quoted name is shortened.
  auto call = decode_call("/" + huge, "[]");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message, args_error(cut, not_object));
}

// Ties the decoder's text to runtime::invalid_args, so that both argument errors keep the same
// wording.
TEST(BridgeRequest, ArgumentErrorsReadLikeTheOtherArgumentErrors) {
  auto call = decode_call("/open_external_link", "[1]");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message, runtime::invalid_args("args", "open_external_link", not_object));
}

}  // namespace
