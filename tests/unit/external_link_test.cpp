// Which links reach the opener, exactly as received and as its only argument,
// and the warnings every refusal leaves in the log.
#include "external_link/external_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using app_lib::external_link::open_external_link;
using test_support::read_file;
using test_support::TempDir;

// Passed explicitly to each call, so the tests can tell the opener's path from the link in the
// recorded arguments.
constexpr const char* kOpener = "/usr/bin/xdg-open";

// A spawn that records each argument vector instead of starting anything.
struct RecordingSpawn {
  // One entry for each start, with the program first and its arguments after it.
  std::vector<std::vector<std::string>> started;
  std::string failure;  // non-empty: every start fails with it

  // The returned function holds a pointer to this object, so the object must stay alive and in
  // place while the function can be called. A set failure returns before anything is recorded,
  // which leaves the started list empty.
  app_lib::external_link::Spawn spawn() {
    return [this](const runtime::process::Command& command) -> runtime::Result<std::uint32_t> {
      if (!failure.empty()) return runtime::fail(failure);
      std::vector<std::string> argv{command.program.string()};
      argv.insert(argv.end(), command.args.begin(), command.args.end());
      started.push_back(argv);
      // Any successful value would do here, since no test looks at the number.
      return 4242U;
    };
  }
};

// Gives each test a log file of its own in a temporary directory, so that the log's whole content
// can be compared.
class ExternalLink : public testing::Test {
 protected:
  // Installs the logger before the test body runs. The threshold is Info, so warnings are written
  // and debug records would not appear in the comparison.
  void SetUp() override {
    log_ = dir_.path() / "velmor-desktop.log";
    ASSERT_TRUE(runtime::log::install({.threshold = runtime::log::Level::Info,
                                       .to_stdout = false,
                                       .file = log_,
                                       .max_file_size = 0}));
  }
  [[nodiscard]] std::string log_text() const { return read_file(log_); }

 private:
  TempDir dir_;
  std::filesystem::path log_;
};

// Covers upper-case schemes, bare schemes with nothing after them, shell characters, inner spaces
// and non-ASCII text. Each must arrive byte for byte as a single argument: with no shell in
// between, the `$(touch /tmp/x)` in the second link stays plain text.
TEST_F(ExternalLink, AcceptedLinksReachTheOpenerUnchangedAsTheOnlyArgument) {
  const std::string accepted[] = {
      "HTTPS://Example.COM/Path?q=A B#Frag",
      "http://example.com/$(touch /tmp/x);`id`|&\"'<>*",
      "mailto:",
      "tel:",
      "MailTo:someone@example.com?subject=hi there",
      "Tel:+49 30 1234",
      "https://例え.テスト/パス\u00a0x",
      "http://",
  };
  for (const auto& url : accepted) {
    RecordingSpawn spawn;
    const auto result = open_external_link(url, kOpener, spawn.spawn());
    EXPECT_TRUE(result) << url << ": " << (result ? "" : result.error().message);
    EXPECT_EQ(spawn.started, (std::vector<std::vector<std::string>>{{kOpener, url}})) << url;
  }
  // Accepted links leave no record at Info or above, so a line here means that one of them was
  // reported.
  EXPECT_EQ(log_text(), "");
}

TEST_F(ExternalLink, RefusedLinksInTheOrderOfTheChecks) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"", "external link is empty"},
      {"   ", "external link is empty"},
      {"\t\n\u00a0\u2003\u3000", "external link is empty"},
      {"https://example.com\n", "external link has leading or trailing whitespace"},
      {"https://example.com\t", "external link has leading or trailing whitespace"},
      {"https://example.com\u00a0", "external link has leading or trailing whitespace"},
      {" https://example.com", "external link has leading or trailing whitespace"},
      {"\u0085https://example.com", "external link has leading or trailing whitespace"},
      {"https://exa\u0085mple.com", "external link contains control characters"},
      {std::string("https://exa\0mple.com", 20), "external link contains control characters"},
      {"https://example.com/\x7f", "external link contains control characters"},
      {"https://example.com/\u009f", "external link contains control characters"},
      {"https://example.com/\x1b[0m", "external link contains control characters"},
      {"file:///etc/passwd", "external link protocol is not supported"},
      {"ftp://example.com/", "external link protocol is not supported"},
      {"javascript:alert(1)", "external link protocol is not supported"},
      {"example.com", "external link protocol is not supported"},
      {"http:/example.com", "external link protocol is not supported"},
      {"https:example.com", "external link protocol is not supported"},
      {"mail:x", "external link protocol is not supported"},
      {"\u00e9https://example.com", "external link protocol is not supported"},
  };
  std::string expected_log;
  for (const auto& c : cases) {
    RecordingSpawn spawn;
    const auto result = open_external_link(c.url, kOpener, spawn.spawn());
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().message, c.error) << c.url;
    // A refusal must come before the opener is started, not merely be reported afterwards.
    EXPECT_TRUE(spawn.started.empty()) << c.url;
    // Collected without newlines, as the loop below drops them from the log too.
    expected_log += "[app_lib::external_link][WARN] [external-link] command rejected: " + c.error;
  }
  // Each line is the stamp, then target, level and message.
  std::string log = log_text();
  std::string without_stamps;
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    // The first "][" lies between date and time and the second between time and target. Stepping
    // one past the second keeps the target's opening bracket, so "[date][time][target][WARN] text"
    // becomes "[target][WARN] text".
    without_stamps += line.substr(line.find("][", line.find("][") + 2) + 1);
    start = end + 1;
  }
  // Joining all lines also proves that each refusal is logged once and in order.
  EXPECT_EQ(without_stamps, expected_log);
}

// A link that passes all checks can still fail at the start. The caller gets the system's text
// unchanged, while the log adds "open failed:" in front of it, unlike the "command rejected:" of a
// refusal.
TEST_F(ExternalLink, AnOpenerThatCannotStartIsTheOperatingSystemsText) {
  RecordingSpawn spawn;
  spawn.failure = "no such file or directory (os error 2)";
  const auto result = open_external_link("https://example.com/", kOpener, spawn.spawn());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no such file or directory (os error 2)");
  const std::string log = log_text();
  EXPECT_NE(log.find("[app_lib::external_link][WARN] [external-link] open failed: no such file or "
                     "directory (os error 2)\n"),
            std::string::npos)
      << log;
}

}  // namespace
