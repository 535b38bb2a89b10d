// GLib's messages and prints (GTK, WebKit and GLib itself) arrive in our log as
// records of their domain, and nothing of them reaches standard error once the
// logger is installed; before, warnings and errors do.

#define G_LOG_DOMAIN "VelmorProbe"  // NOLINT(cppcoreguidelines-macro-usage): GLib reads it

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"
#include "runtime/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;

namespace fs = std::filesystem;
using runtime::log::Level;

// Standard error written into a file until finished.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file)
      : file_(std::move(file)),
        fd_(::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        saved_(::dup(STDERR_FILENO)) {
    // Flushes what the C streams still hold, so that text written before the capture goes to the
    // real standard error and not into the file.
    std::fflush(nullptr);
    ::dup2(fd_, STDERR_FILENO);
  }
  // The object owns two descriptors and the redirection itself. A copy would restore and close
  // them a second time.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  StderrCapture(StderrCapture&&) = delete;
  StderrCapture& operator=(StderrCapture&&) = delete;
  // Covers a test that leaves early through a failed ASSERT, before finish() ran.
  ~StderrCapture() { restore(); }
  std::string finish() {
    // Restoring comes first because it also flushes the streams; only then does the file hold
    // everything written during the capture.
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    // A negative saved_ marks the work as done, so finish() followed by the destructor restores
    // once and closes no descriptor twice.
    if (saved_ < 0) {
      return;
    }
    // This flush has to come before the switch back, or text still buffered would land on the real
    // standard error and be missing from the capture.
    std::fflush(nullptr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    saved_ = -1;
  }

  // The order of these members matters: they are initialised in this order, and opening fd_ reads
  // file_.
  fs::path file_;
  int fd_;
  int saved_;
};

// The line after its time stamp, or nothing when the stamp is not there.
std::optional<std::string> after_stamp(const std::string& line) {
  static const std::regex kStamp(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])");
  std::smatch match;
  // The pattern is anchored at the start of the line, so a stamp further along does not count.
  // What follows it is returned, such as "[Gtk][WARN] gtk warning".
  if (!std::regex_search(line, match, kStamp)) {
    return std::nullopt;
  }
  return match.suffix().str();
}

// Builds the text of a log line without its stamp: "Gtk", "WARN" and "gtk warning" give
// "[Gtk][WARN] gtk warning".
std::string record_text(std::string_view target, std::string_view level, std::string_view message) {
  return "[" + std::string(target) + "][" + std::string(level) + "] " + std::string(message);
}

TEST(GlibRoute, MessagesAndPrintsBecomeRecordsOfTheirDomain) {
  struct Case {
    const char* domain;
    GLogLevelFlags level;
    const char* message;
    std::optional<std::string_view> target;  // none: below the threshold
    std::string_view level_name;
  };
  // The table fixes how levels map: a GLib critical becomes ERROR, and both message and info
  // become INFO. A message with no domain is filed under "glib". The debug entry has no target,
  // since the threshold is Info.
  const std::vector<Case> cases = {
      {"Gtk", G_LOG_LEVEL_WARNING, "gtk warning", "Gtk", "WARN"},
      {"GLib-GObject", G_LOG_LEVEL_CRITICAL, "object critical", "GLib-GObject", "ERROR"},
      {"WebKit", G_LOG_LEVEL_MESSAGE, "webkit message", "WebKit", "INFO"},
      {"WebKit", G_LOG_LEVEL_INFO, "webkit info", "WebKit", "INFO"},
      {nullptr, G_LOG_LEVEL_WARNING, "no domain", "glib", "WARN"},
      {"Gtk", G_LOG_LEVEL_DEBUG, "gtk debug", std::nullopt, "DEBUG"},
  };
  const TempDir dir;
  const fs::path file = dir.path() / "logs" / "velmor-desktop.log";
  // Declared after the directory, so it is destroyed first and standard error is back before the
  // directory goes.
  StderrCapture err(dir.path() / "stderr");
  // As the backend does when it starts; the logger installed next receives them.
  runtime::platform::route_platform_logs();
  const auto installed = runtime::log::install(
      {.threshold = Level::Info, .to_stdout = false, .file = file, .max_file_size = 40000});
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  for (const Case& c : cases) {
    // The message is passed as an argument to "%s", so a percent sign in it would not be read as a
    // format.
    g_log(c.domain, c.level, "%s", c.message);
  }
  // The macro takes its domain from G_LOG_DOMAIN, which is why this record is expected under
  // "VelmorProbe".
  g_warning("probe warning %d", 7);
  // Prints carry no domain, so they are expected under "glib": g_print as INFO, g_printerr as
  // ERROR. The newline that ends the text is not part of the record.
  g_print("printed\n");
  g_printerr("printed to error\n");
  const std::string reports = err.finish();

  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.target) {
      expected.push_back(record_text(*c.target, c.level_name, c.message));
    }
  }
  expected.push_back(record_text("VelmorProbe", "WARN", "probe warning 7"));
  expected.push_back(record_text("glib", "INFO", "printed"));
  expected.push_back(record_text("glib", "ERROR", "printed to error"));

  std::vector<std::string> seen;
  std::istringstream lines(read_file(file));
  // Every line needs its own stamp, so a record that spilled onto a second line would fail here.
  for (std::string line; std::getline(lines, line);) {
    const auto rest = after_stamp(line);
    ASSERT_TRUE(rest) << line;
    seen.push_back(*rest);
  }
  // Comparing the whole lists checks the order too, and that no extra record, such as the debug
  // one, got in.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(reports, "");
}

}  // namespace

namespace {

// Before the logger exists, nothing else would say why a start failed.
TEST(GlibRoute, BeforeTheLoggerWarningsAndErrorsGoToStandardError) {
  const TempDir dir;
  StderrCapture err(dir.path() / "stderr");
  // The route is set but this test installs no logger, so the messages below meet the fallback.
  runtime::platform::route_platform_logs();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "%s", "early warning");
  g_log("Gdk", G_LOG_LEVEL_CRITICAL, "%s", "early critical");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "%s", "early message");
  g_log("Gtk", G_LOG_LEVEL_INFO, "%s", "early info");
  g_printerr("early printerr\n");
  g_print("early print\n");
  const std::string reports = err.finish();
  // The fallback names domain and level together, as in "Gtk-WARNING", unlike the bracketed form
  // of the log file.
  EXPECT_NE(reports.find("Gtk-WARNING"), std::string::npos) << reports;
  EXPECT_NE(reports.find("early warning"), std::string::npos) << reports;
  EXPECT_NE(reports.find("Gdk-CRITICAL"), std::string::npos) << reports;
  EXPECT_NE(reports.find("early critical"), std::string::npos) << reports;
  EXPECT_NE(reports.find("early printerr\n"), std::string::npos) << reports;
  EXPECT_EQ(reports.find("early message"), std::string::npos) << reports;
  EXPECT_EQ(reports.find("early info"), std::string::npos) << reports;
  // The newline is needed in the search: "early print" alone would also be found inside "early
  // printerr", which is expected to be there.
  EXPECT_EQ(reports.find("early print\n"), std::string::npos) << reports;
}

}  // namespace
