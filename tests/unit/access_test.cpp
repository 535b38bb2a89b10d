// Who may call what: the access check decides from the window label and the
// frame origin the engine reported.
#include "runtime/access.hpp"

#include <gtest/gtest.h>

#include <string>

#include "access_policy.hpp"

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
      {"process.restart", false},  // not offered yet
      {"updater.check", false},
      {"menu.new", false},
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

}  // namespace
