// Who may call what: the access check decides from the window label and the
// frame origin the engine reported.
#include "runtime/access.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "access_policy.hpp"
#include "top_frame_rules.hpp"

namespace {

using runtime::access::allowed;

TEST(AccessPolicy, OriginsAndWindows) {
  const auto policy = app_lib::access_policy();
  struct Case {
    std::string origin;
    std::string label;
    bool allowed;
  };
  const Case cases[] = {
      {"velmor://app", "main", true},
      {"http://127.0.0.1:8765", "main", true},
      {"http://127.0.0.1:1", "main", true},
      {"http://127.0.0.1", "main", true},  // port 80 is not serialised
      {"velmor://app", "other", false},
      {"velmor://app", "main2", false},
      {"http://127.0.0.1:8765", "", false},
      {"http://localhost:8765", "main", false},
      {"http://127.0.0.2:8765", "main", false},
      {"https://127.0.0.1:8765", "main", false},
      {"ws://127.0.0.1:8765", "main", false},
      {"http://127.0.0.1.example.test:80", "main", false},
      {"http://127.0.0.1:8765/console", "main", false},  // not an origin
      {"http://user@127.0.0.1:8765", "main", false},
      {"http://127.0.0.1:87a", "main", false},
      {"http://[::1]:8765", "main", false},
      {"http://0x7f.0.0.1:8765", "main", false},
      {"velmor://app2", "main", false},
      {"velmor://evil", "main", false},
      {"VELMOR://APP", "main", false},
      {"null", "main", false},
      {"", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(policy, "backend_port", c.label, c.origin), c.allowed)
        << c.origin << " in " << c.label;
  }
}

TEST(AccessPolicy, CommandsAndRuntimeOperations) {
  const auto policy = app_lib::access_policy();
  struct Case {
    std::string command;
    bool allowed;
  };
  const Case cases[] = {
      {"backend_port", true},
      {"backend_startup_error", true},
      {"restart_backend", true},
      {"download_backend_file", true},
      {"open_external_link", true},
      {"set_tray_labels", true},
      {"ack_close", true},
      {"minimize_to_tray", true},
      {"quit_app", true},
      {"window.hide", true},
      {"window.destroy", true},
      {"event.listen", true},
      {"path.join", true},
      {"dialog.save", true},
      {"process.restart", true},
      {"updater.check", true},
      {"updater.download_and_install", true},
      {"updater.install", true},
      {"menu.new", true},
      {"menu.set_as_help_menu_for_nsapp", true},  // answered, as not supported here
      {"image.from_path", true},
      {"tray.remove_by_id", true},
      {"tray.remove", false},  // no such operation
      {"image.to_png", false},
      {"menu.set_as_windows_menu", false},
      {"Backend_Port", false},  // names are case-sensitive
      {"backend_port ", false},
      {"process.exit", false},
      {"window.set_size", false},
      {"window.set_title", false},
      {"window.set_always_on_top", false},
      {"dialog.open", false},
      {"dialog.message", false},
      {"shell.open", false},
      {"shell.execute", false},
      {"shell.spawn", false},
      {"log.log", false},
      {"fs.read_file", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(policy, c.command, "main", "velmor://app"), c.allowed) << c.command;
    EXPECT_EQ(allowed(policy, c.command, "main", "http://127.0.0.1:9000"), c.allowed) << c.command;
    EXPECT_FALSE(allowed(policy, c.command, "main", "http://localhost:9000")) << c.command;
  }
}

TEST(AccessPolicy, GlobPatterns) {
  using runtime::access::glob_match;
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mainx"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("ma*n", "maaain"));
  EXPECT_FALSE(glob_match("ma*n", "maaaim"));
}

// The URLs as the engine serialises them: lower-case scheme and host, no
// default port.
struct NavigationCase {
  std::string url;
  runtime::access::Navigation expected;
};

std::vector<NavigationCase> navigation_cases() {
  using N = runtime::access::Navigation;
  return {
      {"velmor://app/index.html", N::Stay},
      {"velmor://app/", N::Stay},
      {"velmor://app", N::Stay},
      {"velmor://app?x=1", N::Stay},
      {"velmor://app#top", N::Stay},
      {"http://127.0.0.1:8765/console", N::Stay},
      {"http://127.0.0.1:1/", N::Stay},
      {"http://127.0.0.1/", N::Stay},
      {"http://127.0.0.1:8765?q", N::Stay},
      {"http://127.0.0.1:8765/a@b", N::Stay},  // an @ in the path is no user info
      {"https://example.org/", N::External},
      {"http://example.org/", N::External},
      {"https://127.0.0.1:8765/console", N::External},
      {"http://localhost:8765/console", N::External},
      {"http://127.0.0.2:8765/", N::External},
      {"http://[::1]:8765/", N::External},
      {"http://127.0.0.1.example.org/", N::External},
      {"http://127.0.0.1:8765@example.org/", N::External},
      {"http://user@127.0.0.1:8765/", N::External},
      {"http://127.0.0.1:/", N::External},
      {"http:127.0.0.1/", N::External},
      {"velmor://app2/", N::Cancel},
      {"velmor://app:80/", N::Cancel},
      {"velmor://evil/app", N::Cancel},
      {"velmor://user@app/", N::Cancel},
      {"velmor-ipc://localhost/restart_backend", N::Cancel},
      {"about:blank", N::Cancel},
      {"data:text/html,<p>x", N::Cancel},
      {"blob:http://127.0.0.1:8765/0f4e", N::Cancel},
      {"file:///etc/passwd", N::Cancel},
      {"javascript:alert(1)", N::Cancel},
      {"mailto:someone@example.org", N::Cancel},
      {"ftp://127.0.0.1/", N::Cancel},
      {"", N::Cancel},
  };
}

TEST(AccessPolicy, TopLevelNavigation) {
  const auto policy = app_lib::access_policy();
  for (const auto& c : navigation_cases()) {
    EXPECT_EQ(runtime::access::top_navigation(policy, c.url), c.expected) << c.url;
  }
}

TEST(AccessPolicy, TopLevelNavigationFollowsThePolicy) {
  using N = runtime::access::Navigation;
  auto policy = app_lib::access_policy();
  policy.local_origin.clear();
  policy.remote_pattern = "http://127.0.0.1:8080";
  EXPECT_EQ(runtime::access::top_navigation(policy, "velmor://app/index.html"), N::Cancel);
  EXPECT_EQ(runtime::access::top_navigation(policy, "http://127.0.0.1:8080/"), N::Stay);
  EXPECT_EQ(runtime::access::top_navigation(policy, "http://127.0.0.1:8081/"), N::External);
  EXPECT_EQ(runtime::access::top_navigation(policy, "http://127.0.0.1/"), N::External);
  policy.remote_pattern.clear();
  EXPECT_EQ(runtime::access::top_navigation(policy, "http://127.0.0.1:8080/"), N::External);
}

// The engine's top-frame rule must keep the top frame exactly where
// top_navigation would: each rule that matches a URL blocks it or lifts every
// earlier rule, in order, as WebKit's content blockers do.
bool blocked_by(const nlohmann::json& rules, const std::string& url) {
  bool blocked = false;
  for (const auto& rule : rules) {
    const std::regex filter(rule["trigger"]["url-filter"].get<std::string>(),
                            std::regex::ECMAScript | std::regex::icase);
    if (!std::regex_search(url, filter)) continue;
    blocked = rule["action"]["type"] == "block";
  }
  return blocked;
}

TEST(TopFrameRules, AgreeWithTopLevelNavigation) {
  auto policy = app_lib::access_policy();
  const auto rules = nlohmann::json::parse(runtime::detail::top_frame_rules(policy));
  for (const auto& rule : rules) {
    EXPECT_EQ(rule["trigger"]["resource-type"], nlohmann::json::array({"document"}));
    EXPECT_EQ(rule["trigger"]["load-context"], nlohmann::json::array({"top-frame"}));
  }
  for (const auto& c : navigation_cases()) {
    EXPECT_EQ(blocked_by(rules, c.url), c.expected != runtime::access::Navigation::Stay) << c.url;
  }
  policy.local_origin.clear();
  policy.remote_pattern = "http://127.0.0.1:8080";
  const auto fixed = nlohmann::json::parse(runtime::detail::top_frame_rules(policy));
  EXPECT_TRUE(blocked_by(fixed, "velmor://app/index.html"));
  EXPECT_FALSE(blocked_by(fixed, "http://127.0.0.1:8080/"));
  EXPECT_TRUE(blocked_by(fixed, "http://127.0.0.1:80800/"));
  EXPECT_TRUE(blocked_by(fixed, "http://127.0.0.1/"));
}

}  // namespace

namespace {

using runtime::access::Endpoint;
using runtime::access::frame_trusted;
using runtime::access::ip_endpoint;
using runtime::access::served_by_user;
using runtime::sockets::Owner;

TEST(AccessPolicy, OriginsServedFromAnAddress) {
  EXPECT_EQ(ip_endpoint("http://127.0.0.1:8765"), (Endpoint{"127.0.0.1", 8765}));
  EXPECT_EQ(ip_endpoint("http://127.0.0.1"), (Endpoint{"127.0.0.1", 80}));
  EXPECT_EQ(ip_endpoint("https://127.0.0.1"), (Endpoint{"127.0.0.1", 443}));
  EXPECT_EQ(ip_endpoint("http://[::1]:9"), (Endpoint{"::1", 9}));
  for (const char* origin : {"velmor://app", "http://localhost:1", "http://127.1:1",
                             "http://127.0.0.1:70000", "http://127.0.0.1:x", "null", ""}) {
    EXPECT_FALSE(ip_endpoint(origin)) << origin;
  }
}

// Port 1 is the user's, port 2 another user's, nothing listens on the others.
Owner fake_owner(std::string_view ip, std::uint16_t port) {
  if (ip != "127.0.0.1") return Owner::None;
  return port == 1 ? Owner::User : port == 2 ? Owner::Other : Owner::None;
}

TEST(AccessPolicy, ARemotePageIsTrustedOnlyWhileTheUsersSocketServesIt) {
  const auto policy = app_lib::access_policy();
  ASSERT_TRUE(policy.remote_served_by_user);
  EXPECT_TRUE(served_by_user(policy, "velmor://app", fake_owner));
  EXPECT_TRUE(served_by_user(policy, "http://127.0.0.1:1", fake_owner));
  EXPECT_FALSE(served_by_user(policy, "http://127.0.0.1:2", fake_owner));
  EXPECT_FALSE(served_by_user(policy, "http://127.0.0.1:3", fake_owner));
  EXPECT_FALSE(served_by_user(policy, "http://localhost:1", fake_owner));
  auto unchecked = policy;
  unchecked.remote_served_by_user = false;
  EXPECT_TRUE(served_by_user(unchecked, "http://127.0.0.1:2", fake_owner));
}

TEST(AccessPolicy, ADocumentOfTheUsersKeepsItsTrustUntilAnotherUserListens) {
  const auto policy = app_lib::access_policy();
  // Nothing listens any more: the user's document stays the user's, no other.
  EXPECT_TRUE(served_by_user(policy, "http://127.0.0.1:3", fake_owner, true));
  EXPECT_FALSE(served_by_user(policy, "http://127.0.0.1:3", fake_owner, false));
  // Another user took the port: the trust is gone, whatever it was.
  EXPECT_FALSE(served_by_user(policy, "http://127.0.0.1:2", fake_owner, true));
  EXPECT_TRUE(
      frame_trusted(policy, "main", "http://127.0.0.1:3", {"velmor://app"}, fake_owner, true));
  EXPECT_FALSE(frame_trusted(policy, "main", "http://127.0.0.1:3", {"http://127.0.0.1:2"},
                             fake_owner, true));
}

TEST(AccessPolicy, AFrameIsTrustedOnlyUnderTrustedAncestors) {
  const auto policy = app_lib::access_policy();
  using Ancestors = std::vector<std::string>;
  struct Case {
    std::string origin;
    Ancestors ancestors;
    bool trusted;
  };
  const Case cases[] = {
      {"velmor://app", {}, true},
      {"http://127.0.0.1:1", {}, true},
      {"http://127.0.0.1:1", {"velmor://app"}, true},
      {"velmor://app", {"http://127.0.0.1:1", "http://127.0.0.1:1"}, true},
      {"http://127.0.0.1:2", {}, false},
      {"http://127.0.0.1:1", {"http://localhost:1", "http://127.0.0.1:1"}, false},
      {"velmor://app", {"http://localhost:1", "http://127.0.0.1:1"}, false},
      {"http://127.0.0.1:1", {"http://127.0.0.1:2", "http://127.0.0.1:1"}, false},
      {"http://127.0.0.1:1", {"http://127.0.0.1:1", "null"}, false},
      {"http://localhost:1", {"http://127.0.0.1:1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_trusted(policy, "main", c.origin, c.ancestors, fake_owner), c.trusted)
        << c.origin << " under " << testing::PrintToString(c.ancestors);
  }
  EXPECT_FALSE(frame_trusted(policy, "other", "velmor://app", {}, fake_owner));
}

}  // namespace
