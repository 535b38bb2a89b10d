// What download_backend_file accepts before any transfer: the argument's two
// forms, the loopback URL, the destination path and the headers, in that order.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "backend_download/request.hpp"

namespace {

using app_lib::backend_download::DownloadBackendFileRequest;
using app_lib::backend_download::HeaderMap;
using app_lib::backend_download::parse_file_path;
using app_lib::backend_download::parse_headers;
using app_lib::backend_download::parse_local_backend_url;
using app_lib::backend_download::request_from_json;
using app_lib::backend_download::validate;
using nlohmann::json;

constexpr const char* kLocalOnly = "download URL must target the local backend";
constexpr const char* kProtocol = "download URL protocol is not supported";

std::string url_outcome(const std::string& text) {
  auto url = parse_local_backend_url(text);
  return url ? "ok " + runtime::url::serialize(*url) : url.error().message;
}

TEST(DownloadUrl, OnlyPlainHttpOnLoopback) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/files/a.zip", "ok http://127.0.0.1:8000/files/a.zip"},
      {"http://LOCALHOST:8000/x", "ok http://localhost:8000/x"},
      {"http://[::1]:8000/x", "ok http://[::1]:8000/x"},
      {"http://127.255.0.9/x", "ok http://127.255.0.9/x"},
      {"http://127.1:8000/x", "ok http://127.0.0.1:8000/x"},
      {"http://2130706433/x", "ok http://127.0.0.1/x"},
      {"http://0x7f.0.0.1/x", "ok http://127.0.0.1/x"},
      {"http://user:secret@127.0.0.1:9/x?q#f", "ok http://user:secret@127.0.0.1:9/x?q#f"},
      {"http://0.0.0.0/x", kLocalOnly},
      {"http://192.168.1.5/x", kLocalOnly},
      {"http://128.0.0.1/x", kLocalOnly},
      {"http://[::ffff:127.0.0.1]/x", kLocalOnly},
      {"http://[::]/x", kLocalOnly},
      {"http://[0:0:0:0:0:0:0:2]/x", kLocalOnly},
      {"http://localhost./x", kLocalOnly},
      {"http://localhost.example/x", kLocalOnly},
      {"http://127.0.0.1.example/x", kLocalOnly},
      {"http://evil.test\\@127.0.0.1/", kLocalOnly},
      {"http://evil.test#@127.0.0.1/", kLocalOnly},
      {"http://127.0.0.1@evil.test/", kLocalOnly},
      {"https://127.0.0.1/x", kProtocol},
      {"ftp://127.0.0.1/x", kProtocol},
      {"HTTPS://localhost/x", kProtocol},
      {"file:///etc/passwd", kProtocol},
      {"/files/a.zip", "invalid download URL: relative URL without a base"},
      {"", "invalid download URL: relative URL without a base"},
      {"http://", "invalid download URL: empty host"},
      {"http://127.0.0.1:99999/x", "invalid download URL: invalid port number"},
      {"http://127.0.0.256/x", "invalid download URL: invalid IPv4 address"},
      {"http://[::1/x", "invalid download URL: invalid IPv6 address"},
      {"http://exa mple/x", "invalid download URL: invalid domain character"},
      {"http://xn--a/x", "invalid download URL: invalid international domain name"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_outcome(c.url), c.expected) << c.url;
}

TEST(DownloadPath, EmptyOrWhiteSpaceIsRefusedEverythingElseKeptAsIs) {
  for (const std::string text : {"", "   ", "\t\n", "\u00a0\u3000", "\u2028 "}) {
    auto path = parse_file_path(text);
    ASSERT_FALSE(path) << text;
    EXPECT_EQ(path.error().message, "download file path is empty");
  }
  for (const std::string text : {" /tmp/a b ", "relative/file", "x", "/\u0085/y", "\x01"}) {
    auto path = parse_file_path(text);
    ASSERT_TRUE(path) << text;
    EXPECT_EQ(*path, text);
  }
}

TEST(DownloadHeaders, NamesAreTokensFoldedToLowerCaseValuesRefuseControls) {
  EXPECT_EQ(*parse_headers(std::nullopt), HeaderMap{});
  EXPECT_EQ(*parse_headers(std::map<std::string, std::string>{}), HeaderMap{});

  auto accepted = parse_headers(std::map<std::string, std::string>{
      {"X-Token", "a\tb"},
      {"accept", "*/*"},
      {"x-high", "caf\xc3\xa9 \xff\x80"},
      {"x-empty", ""},
      {"!#$%&'*+-.^_`|~09az", "v"},
  });
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, (HeaderMap{{"x-token", "a\tb"},
                                  {"accept", "*/*"},
                                  {"x-high", "caf\xc3\xa9 \xff\x80"},
                                  {"x-empty", ""},
                                  {"!#$%&'*+-.^_`|~09az", "v"}}));

  // Two names that differ in case: one value is kept.
  auto folded = parse_headers(std::map<std::string, std::string>{{"X-A", "1"}, {"x-a", "2"}});
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->size(), 1U);
  EXPECT_EQ(folded->count("x-a"), 1U);

  for (const std::string name : {"x y", "", "x:y", "\xc3\xa9", "a\tb", "(x)", "x\r\n"}) {
    auto refused = parse_headers(std::map<std::string, std::string>{{name, "v"}});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "invalid download header name: invalid HTTP header name");
  }
  for (const std::string& value :
       {std::string("a\nb"), std::string("a\rb"), std::string("\x7f"), std::string("a\0b", 3),
        std::string("\x08"), std::string("\x1f")}) {
    auto refused = parse_headers(std::map<std::string, std::string>{{"x", value}});
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error().message,
              "invalid download header value: failed to parse header value");
  }
}

TEST(DownloadRequest, ObjectAndThreeValueArrayForms) {
  auto object = request_from_json(json{{"url", "http://127.0.0.1/x"},
                                       {"filePath", "/tmp/x"},
                                       {"headers", {{"a", "b"}}},
                                       {"extra", 1}});
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->url, "http://127.0.0.1/x");
  EXPECT_EQ(object->file_path, "/tmp/x");
  EXPECT_EQ(object->headers, (std::map<std::string, std::string>{{"a", "b"}}));

  for (const json& value : {json{{"url", "u"}, {"filePath", "p"}},
                            json{{"url", "u"}, {"filePath", "p"}, {"headers", nullptr}},
                            json::array({"u", "p", nullptr})}) {
    auto request = request_from_json(value);
    ASSERT_TRUE(request) << value.dump();
    EXPECT_EQ(request->url, "u");
    EXPECT_EQ(request->file_path, "p");
    EXPECT_FALSE(request->headers.has_value());
  }
  auto array = request_from_json(json::array({"u", "p", {{"k", "v"}}}));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->headers, (std::map<std::string, std::string>{{"k", "v"}}));

  const std::string prefix = "invalid args `request` for command `download_backend_file`: ";
  struct Refused {
    json value;
    std::string reason;
  };
  const Refused refused[] = {
      {json{{"filePath", "p"}}, "missing field `url`"},
      {json{{"url", "u"}}, "missing field `filePath`"},
      {json{{"url", 1}, {"filePath", "p"}}, "invalid type: number, expected a string for `url`"},
      {json{{"url", "u"}, {"filePath", nullptr}},
       "invalid type: null, expected a string for `filePath`"},
      {json{{"url", "u"}, {"filePath", "p"}, {"headers", json::array()}},
       "invalid type: array, expected a map for `headers`"},
      {json{{"url", "u"}, {"filePath", "p"}, {"headers", {{"a", 1}}}},
       "invalid type: number, expected a string for header `a`"},
      {json::array({"u", "p"}), "invalid length 2, expected an array of 3 values"},
      {json::array({"u", "p", nullptr, nullptr}),
       "invalid length 4, expected an array of 3 values"},
      {json("u"), "invalid type: string, expected struct DownloadBackendFileRequest"},
  };
  for (const auto& r : refused) {
    auto request = request_from_json(r.value);
    ASSERT_FALSE(request) << r.value.dump();
    EXPECT_EQ(request.error().message, prefix + r.reason);
  }
}

TEST(DownloadRequest, UrlThenPathThenHeadersFirstFailureWins) {
  const std::map<std::string, std::string> bad_headers{{"bad name", "v"}};
  struct Case {
    DownloadBackendFileRequest request;
    std::string expected;
  };
  const Case cases[] = {
      {{"https://127.0.0.1/", "  ", bad_headers}, kProtocol},
      {{"http://127.0.0.1/", "  ", bad_headers}, "download file path is empty"},
      {{"http://127.0.0.1/", "/tmp/x", bad_headers},
       "invalid download header name: invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    auto valid = validate(c.request);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().message, c.expected);
  }
  auto valid = validate(
      {"http://127.1:5/a?b", " /tmp/x ", std::map<std::string, std::string>{{"X-A", "1"}}});
  ASSERT_TRUE(valid) << valid.error().message;
  EXPECT_EQ(runtime::url::serialize(valid->url), "http://127.0.0.1:5/a?b");
  EXPECT_EQ(valid->path, " /tmp/x ");
  EXPECT_EQ(valid->headers, (HeaderMap{{"x-a", "1"}}));
}

}  // namespace
