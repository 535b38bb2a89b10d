// Semantic-version ordering as the updater compares releases.
#include <gtest/gtest.h>

#include "updater/version.hpp"

namespace {

using runtime::updater::compare;
using runtime::updater::parse_version;

TEST(UpdaterVersion, OrdersReleasesAndPreReleases) {
  // Each row: a < b.
  const std::pair<const char*, const char*> less[] = {
      {"1.5.18", "1.6.0"},
      {"1.5.18", "1.5.19"},
      {"1.9.0", "1.10.0"},
      {"0.99.99", "1.0.0"},
      {"1.6.0-rc.1", "1.6.0"},
      {"1.6.0-alpha", "1.6.0-alpha.1"},
      {"1.6.0-alpha.1", "1.6.0-alpha.beta"},
      {"1.6.0-alpha.beta", "1.6.0-beta"},
      {"1.6.0-beta.2", "1.6.0-beta.11"},
      {"1.6.0-beta.11", "1.6.0-rc.1"},
      {"1.5.18", "1.6.0-rc.1"},
  };
  for (const auto& [a, b] : less) {
    auto x = parse_version(a);
    auto y = parse_version(b);
    ASSERT_TRUE(x && y) << a << " " << b;
    EXPECT_TRUE(std::is_lt(compare(*x, *y))) << a << " < " << b;
    EXPECT_TRUE(std::is_gt(compare(*y, *x))) << b << " > " << a;
  }
  const std::pair<const char*, const char*> equal[] = {
      {"1.6.0", "v1.6.0"}, {"1.6.0+build.5", "1.6.0"}, {"vv2.0.0-rc.1", "2.0.0-rc.1+x"}};
  for (const auto& [a, b] : equal) {
    auto x = parse_version(a);
    auto y = parse_version(b);
    ASSERT_TRUE(x && y) << a << " " << b;
    EXPECT_TRUE(std::is_eq(compare(*x, *y))) << a << " == " << b;
  }
}

TEST(UpdaterVersion, RefusesWhatIsNotSemver) {
  for (const char* text :
       {"", "1.6", "1.6.0.1", "01.6.0", "1.6.0-", "1.6.0-01", "1.6.0+", "1.6.x", "1..0", " 1.6.0",
        "1.6.0 ", "1.6.0-a..b", "-1.6.0", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  }
  auto v = parse_version("v1.6.0-rc.1+sha.9");
  ASSERT_TRUE(v);
  EXPECT_EQ(runtime::updater::to_string(*v), "1.6.0-rc.1+sha.9");
}

}  // namespace
