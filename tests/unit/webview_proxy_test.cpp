// The webview's proxy from the environment: the variables' proxies, with the
// loopback interface always reached directly.
#include "webview_proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using runtime::detail::webview_proxy;
using runtime::detail::WebviewProxy;
using Mode = WebviewProxy::Mode;
using Environment = std::map<std::string, std::string, std::less<>>;

// Stands a map in for the process environment, so results don't depend on the machine's own
// variables. A missing name gives nullopt while a name set to "" gives an empty string; the
// empty_values case needs that difference.
WebviewProxy from(const Environment& environment) {
  return webview_proxy([&](std::string_view name) -> std::optional<std::string> {
    // Looking up a string_view directly compiles because the map's std::less<> comparator is
    // transparent.
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  });
}

const std::vector<std::string> kLoopback = {"localhost", "127.0.0.0/8", "::1"};

// Loopback entries go after the given hosts, and the order matters because the test compares whole
// vectors.
std::vector<std::string> with_loopback(std::vector<std::string> hosts) {
  hosts.insert(hosts.end(), kLoopback.begin(), kLoopback.end());
  return hosts;
}

// Cases are filled by position: the environment is the input, and the fields after it are the
// expected result.
struct Case {
  const char* name;
  Environment environment;
  Mode mode;
  std::string default_uri;
  // Scheme and proxy URI pairs, compared in order, with http before https.
  std::vector<std::pair<std::string, std::string>> schemes;
  std::vector<std::string> ignore_hosts;
};

class WebviewProxyFromEnvironment : public testing::TestWithParam<Case> {};

TEST_P(WebviewProxyFromEnvironment, KeepsTheProxiesAndBypassesLoopback) {
  const Case& c = GetParam();
  const WebviewProxy proxy = from(c.environment);
  EXPECT_EQ(proxy.mode, c.mode);
  EXPECT_EQ(proxy.default_uri, c.default_uri);
  EXPECT_EQ(proxy.schemes, c.schemes);
  EXPECT_EQ(proxy.ignore_hosts, c.ignore_hosts);
}

const std::string kProxy = "http://proxy.example:3128";
const std::string kOther = "http://other.example:8080";

// In lower_case_first, http_proxy wins over HTTP_PROXY, while https still takes its upper-case
// variable. The NO_PROXY list splits at commas, loses its blanks and its empty item, and leaves
// three hosts, so six entries with loopback. A "*" expects Mode::None even though ALL_PROXY is
// set. Names become test name suffixes, so they must be unique, using only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Variables, WebviewProxyFromEnvironment,
    testing::Values(
        Case{"none", {}, Mode::System, "", {}, {}},
        Case{"only_no_proxy", {{"no_proxy", "example.com"}}, Mode::System, "", {}, {}},
        Case{"empty_values", {{"http_proxy", ""}, {"ALL_PROXY", ""}}, Mode::System, "", {}, {}},
        Case{"all_proxy", {{"ALL_PROXY", kProxy}}, Mode::Custom, kProxy, {}, kLoopback},
        Case{"http_proxy",
             {{"http_proxy", kProxy}},
             Mode::Custom,
             "",
             {{"http", kProxy}},
             kLoopback},
        Case{"lower_case_first",
             {{"http_proxy", kProxy}, {"HTTP_PROXY", kOther}, {"HTTPS_PROXY", kOther}},
             Mode::Custom,
             "",
             {{"http", kProxy}, {"https", kOther}},
             kLoopback},
        Case{"no_proxy_kept_loopback_added",
             {{"https_proxy", kProxy}, {"NO_PROXY", " .corp.example, 10.0.0.0/8 ,,host:8080"}},
             Mode::Custom,
             "",
             {{"https", kProxy}},
             with_loopback({".corp.example", "10.0.0.0/8", "host:8080"})},
        Case{"no_proxy_everything",
             {{"ALL_PROXY", kProxy}, {"no_proxy", "*"}},
             Mode::None,
             "",
             {},
             {}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
