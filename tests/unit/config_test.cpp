// The compiled-in settings: the security policy and the updater's validation.
#include "config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "names.hpp"
#include "runtime/plugins.hpp"

namespace {

// Splits the policy at semicolons and then at whitespace, into each directive's name and its
// sources. The order of the directives is lost in the map, but the order of the sources within one
// is kept and compared.
std::map<std::string, std::vector<std::string>> directives(const std::string& csp) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream all(csp);
  std::string part;
  while (std::getline(all, part, ';')) {
    std::stringstream words(part);
    std::string name;
    std::string word;
    words >> name;
    // A trailing semicolon or a blank part yields no name and is skipped.
    if (name.empty()) continue;
    // Without this check the sources of a repeated directive would merge into one entry and hide
    // the repeat. It is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(out.count(name), 0U) << "repeated directive " << name;
    auto& sources = out[name];
    while (words >> word) sources.push_back(word);
  }
  return out;
}

// The whole map is compared, so an added directive or source fails just like a missing one. The
// first address may appear only under style-src and the second only under font-src.
TEST(ContentSecurityPolicy, EveryDirectiveAndSource) {
  const auto csp = directives(app_lib::config::content_security_policy(
      app_lib::runtime_names(), "https://fonts.example.test", "https://fontfiles.example.test"));
  using V = std::vector<std::string>;
  const std::map<std::string, V> expected{
      {"default-src", V{"'self'"}},
      {"script-src", V{"'self'"}},
      {"style-src", V{"'self'", "'unsafe-inline'", "https://fonts.example.test"}},
      {"font-src", V{"'self'", "https://fontfiles.example.test"}},
      {"img-src",
       V{"'self'", "velmor-file:", "http://velmor-file.localhost", "blob:", "data:", "https:"}},
      {"connect-src", V{"'self'", "http://127.0.0.1:*", "ws://127.0.0.1:*",
                        "velmor-ipc:", "http://velmor-ipc.localhost"}},
      {"frame-ancestors", V{"'self'", "http://127.0.0.1:*"}},
  };
  EXPECT_EQ(csp, expected);
}

TEST(UpdaterSettings, Validation) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string error;  // empty: valid
  };
  const std::string insecure =
      "The configured updater endpoint must use a secure protocol like `https`.";
  // The scheme is matched without regard to case, and one insecure endpoint refuses the whole list
  // even when the others are valid. An address with no scheme is a parse error, not an insecure
  // one.
  const Case cases[] = {
      {{"https://updates.example.test/latest.json"}, ""},
      {{"HTTPS://updates.example.test/latest.json"}, ""},
      {{}, "Updater does not have any endpoints set."},
      {{"http://updates.example.test/latest.json"}, insecure},
      {{"https://a.example.test/latest.json", "ftp://b.example.test/latest.json"}, insecure},
      {{"file:///tmp/latest.json"}, insecure},
      {{"updates.example.test/latest.json"},
       "failed to parse updater endpoint `updates.example.test/latest.json`"},
  };
  // A minisign public key (Base64 of its two-line text).
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzlBNTJBRDdEMjFGRTc4NApSV1NFNXgvUzF5cWxP"
      "WGNCRWNMSVJnMGNGSUc3dDhxVFYvLyt0RFVlelJXMWZnV25VSmRqTDdHVwo";
  for (const auto& c : cases) {
    auto r = runtime::plugins::validate_updater({c.endpoints, key, ""});
    if (c.error.empty()) {
      // The list may be empty, so its first element is read only after checking.
      EXPECT_TRUE(r.has_value()) << (c.endpoints.empty() ? "" : c.endpoints[0]);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A key that is not one ends the start instead of failing every update later.
  for (const std::string& bad :
       std::vector<std::string>{"", "key", "bm90IGEga2V5Cg", key.substr(0, 100)}) {
    // The endpoint is a valid one, so only the key can be the cause. The last key is the good one
    // cut to 100 characters, which shows that a damaged key is caught too.
    auto r = runtime::plugins::validate_updater({{"https://u.example.test/latest.json"}, bad, ""});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message.starts_with(
        "the configured updater public key is not a minisign public key: "))
        << r.error().message;
  }
}

}  // namespace
