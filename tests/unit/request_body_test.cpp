// Reading a call's body off the engine's stream: a failed read is an error,
// not the end of the body.
#include "../linux/request_body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../linux/gobject_ptr.hpp"

namespace {

using runtime::detail::read_request_body;
using runtime::gtk::GObjectPtr;

GObjectPtr<GInputStream> memory(const std::string& bytes) {
  return GObjectPtr<GInputStream>(g_memory_input_stream_new_from_data(
      g_memdup2(bytes.data(), bytes.size()), static_cast<gssize>(bytes.size()), g_free));
}

// A stream that gives up part-way: the first bytes are a complete call, then
// the conversion fails on a byte that is not UTF-8.
GObjectPtr<GInputStream> failing_after(const std::string& good) {
  auto source = memory(good + std::string(20000, ' ') + "\xff");
  GObjectPtr<GCharsetConverter> converter(g_charset_converter_new("UTF-8", "UTF-8", nullptr));
  return GObjectPtr<GInputStream>(
      g_converter_input_stream_new(source.get(), G_CONVERTER(converter.get())));
}

TEST(RequestBody, ReadsTheWholeStream) {
  const std::string body = R"({"a":")" + std::string(100000, 'x') + R"("})";
  auto read = read_request_body(memory(body).get(), 1 << 20);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, body);

  auto none = read_request_body(nullptr, 1 << 20);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(RequestBody, StopsOncePastTheLimit) {
  auto read = read_request_body(memory(std::string(100000, 'x')).get(), 1000);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_GT(read->size(), 1000U);
  EXPECT_LT(read->size(), 100000U);
}

TEST(RequestBody, AFailedReadIsAnErrorNotTheEnd) {
  auto stream = failing_after("{}");
  auto read = read_request_body(stream.get(), 1 << 20);
  ASSERT_FALSE(read) << "read as " << read->size() << " bytes";
  EXPECT_FALSE(read.error().message.empty());
}

}  // namespace
