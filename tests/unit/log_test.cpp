// The process-wide logger: line format on both targets, UTC stamps, level
// threshold, the size limit, failure reports and concurrent writers.

#include "runtime/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;

namespace fs = std::filesystem;
using runtime::log::Level;
using runtime::log::Settings;

// Size limit handed to install by most tests. An info record for kBackend costs 48 bytes beyond
// its message, so a few hundred records of 100 characters are enough to reach the limit.
constexpr std::uintmax_t kMax = 40000;
// Both the pattern for stamp_shaped and the source of the stamp's length, 22 characters: 12 for
// the date with its brackets and 10 for the time. Slicing, parsing and the length sums all depend
// on it.
constexpr std::string_view kStampShape = "[YYYY-MM-DD][HH:MM:SS]";
constexpr std::string_view kBackend = "app_lib::backend";
constexpr std::string_view kEvents = "app_lib::backend::events";
constexpr int kThreads = 8;
// With kThreads this makes 16000 lines of at least 73 bytes each, over 1 MB, so the concurrent
// test passes the limit of 40000 many times and the file keeps only the tail.
constexpr int kRecords = 2000;

// Writes exactly count bytes as lines of 63 letters and a line feed, cutting the last piece to
// fit. For 640 bytes that is ten whole lines; for 39999 it is 624 lines and then 63 letters with
// no line feed.
void write_bytes(const fs::path& path, std::size_t count) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string line(63, 'o');
  line += '\n';
  for (std::size_t done = 0; done < count; done += line.size()) {
    out << std::string_view(line).substr(0, std::min(line.size(), count - done));
  }
}

// Points a standard descriptor elsewhere until restored.
class Redirect {
 public:
  // The duplicate in saved_ keeps the original open file alive while target_ points elsewhere. The
  // replacement stays the caller's and may be closed straight afterwards, since dup2 gave target_
  // its own reference.
  Redirect(int target, int replacement) : target_(target), saved_(::dup(target)) {
    // Bytes still buffered in stdio belong to the old destination, so they are flushed before the
    // descriptor changes meaning.
    std::fflush(nullptr);
    ::dup2(replacement, target_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
  Redirect(Redirect&&) = delete;
  Redirect& operator=(Redirect&&) = delete;
  ~Redirect() { restore(); }
  void restore() {
    // A negative saved_ means already restored, or that dup failed at the start. This lets the
    // destructor run after an explicit restore() without closing a descriptor number that may have
    // been reused.
    if (saved_ < 0) {
      return;
    }
    // This flush sends buffered output to the replacement, so it has to come before the dup2 that
    // brings the original back.
    std::fflush(nullptr);
    ::dup2(saved_, target_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int target_;
  int saved_;
};

// A standard descriptor written into a file.
class Capture {
 public:
  Capture(int target, fs::path file)
      : file_(std::move(file)),
        fd_(::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        redirect_(target, fd_) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  Capture(Capture&&) = delete;
  Capture& operator=(Capture&&) = delete;
  // The body runs before redirect_ is destroyed, so fd_ is closed while the target may still be
  // redirected. That does no harm, as the target holds its own duplicate of the open file.
  ~Capture() { ::close(fd_); }
  // Restores first and reads second, because the flush inside restore() may still add bytes to the
  // file. Whatever is written to the descriptor afterwards goes to its original destination and is
  // not captured.
  std::string finish() {
    redirect_.restore();
    return read_file(file_);
  }

 private:
  // Members are initialised in this order: the path is needed to open fd_, and fd_ must be open
  // before redirect_ duplicates it.
  fs::path file_;
  int fd_;
  Redirect redirect_;
};

// Sets SIGPIPE to ignored for the length of a scope and then puts the earlier action back. Without
// it, writing to a pipe with no reader would end the whole test process instead of returning an
// error from write.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe(IgnoreSigpipe&&) = delete;
  IgnoreSigpipe& operator=(IgnoreSigpipe&&) = delete;
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// The parts of a record's first line. The stamp keeps its brackets, target and level lose theirs,
// and the message starts after the single space that follows the level.
struct ParsedLine {
  std::string stamp;
  std::string target;
  std::string level;
  std::string message;
};

// Compares shape only: a letter in kStampShape asks for some digit, and every other character must
// match exactly. Index 1 is 'Y' and takes a digit, index 5 is '-' and takes just '-'. Ranges are
// not checked, so a month of 99 would pass.
bool stamp_shaped(std::string_view stamp) {
  if (stamp.size() != kStampShape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    const bool wanted_digit = std::isalpha(static_cast<unsigned char>(kStampShape[i])) != 0;
    if (wanted_digit ? !digit : stamp[i] != kStampShape[i]) {
      return false;
    }
  }
  return true;
}

// One line without its line feed; targets here never hold ']'.
std::optional<ParsedLine> parse_line(std::string_view line) {
  if (line.size() < kStampShape.size() || !stamp_shaped(line.substr(0, kStampShape.size()))) {
    return std::nullopt;
  }
  ParsedLine parsed;
  parsed.stamp = line.substr(0, kStampShape.size());
  std::string_view rest = line.substr(kStampShape.size());
  // Takes one "[...]" group off the front of rest, so calling it twice yields the target and then
  // the level. When it fails, rest is left as it was.
  const auto bracketed = [&rest](std::string& out) {
    if (rest.empty() || rest.front() != '[') {
      return false;
    }
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      return false;
    }
    out = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    return true;
  };
  if (!bracketed(parsed.target) || !bracketed(parsed.level)) {
    return std::nullopt;
  }
  static const std::set<std::string> kLevels = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  // The space after the level is required even for an empty message, so a line ending in "[INFO] "
  // parses with an empty message, while one ending in "[INFO]" does not parse.
  if (!kLevels.contains(parsed.level) || rest.empty() || rest.front() != ' ') {
    return std::nullopt;
  }
  parsed.message = rest.substr(1);
  return parsed;
}

// A final line feed ends the last line and does not start another: "a\n" gives one entry, "a\n\n"
// gives "a" and an empty one, and empty text gives none. Tests can therefore compare the number of
// entries with the number of single-line records.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) {
      lines.emplace_back(text);  // an unterminated last line fails the callers' checks
      break;
    }
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The length of a record's line, from its visible shape.
std::size_t line_length(std::string_view target, std::string_view level, std::size_t message) {
  // The terms follow the line from left to right: stamp, bracketed target, bracketed level, space,
  // message, line feed. For kBackend, "INFO" and an empty message this is 22 + 18 + 6 + 1 + 0 + 1
  // = 48.
  return kStampShape.size() + 1 + target.size() + 1 + 1 + level.size() + 1 + 1 + message + 1;
}

// A line without its stamp and line feed.
std::string record_text(std::string_view target, std::string_view level, std::string_view message) {
  return "[" + std::string(target) + "][" + std::string(level) + "] " + std::string(message);
}

// Builds the expected stamp with gmtime_r, which does not depend on TZ, so it can be compared with
// the logger's own stamp under any zone. The 22 characters and the terminator fit in the 32-byte
// buffer.
std::string utc_stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "[%Y-%m-%d][%H:%M:%S]", &tm);
  return text.data();
}

// GoogleTest builds a new fixture for each test, so each has its own temporary folder, while the
// logger belongs to the process and carries over. A test must therefore install its own settings
// before it counts on what a record does.
class LogTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path log_file() const { return dir_.path() / "logs" / "velmor-desktop.log"; }
  [[nodiscard]] fs::path scratch(std::string_view name) const { return dir_.path() / name; }

  [[nodiscard]] Settings file_only(std::uintmax_t max = kMax) const {
    return {.threshold = Level::Info, .to_stdout = false, .file = log_file(), .max_file_size = max};
  }

  // The fatal assertion leaves this helper only, not the test that called it. A test goes on after
  // a failed install and then usually fails again on the file's content.
  static void install(const Settings& settings) {
    const auto installed = runtime::log::install(settings);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
  }

 private:
  TempDir dir_;
};

// The level's name is spelled out beside the enumerator, so the expected text does not come from
// the logger's own level_name. The views point at string literals and need no owner.
struct Record {
  Level level;
  std::string_view level_name;
  std::string_view target;
  std::string_view message;
};

TEST_F(LogTest, BothTargetsGetTheSameLinePerRecord) {
  const std::vector<Record> records = {
      {Level::Info, "INFO", "app_lib::backend", "[backend] starting generation=1"},
      {Level::Warn, "WARN", "app_lib::external_link", "[external-link] open failed: no opener"},
      {Level::Error, "ERROR", "app_lib::backend::events", "[backend:2] stderr: one\ntwo\n"},
      {Level::Info, "INFO", "Gtk", ""},
  };
  // Output is captured before install, so everything the logger prints from its start lands in the
  // scratch file.
  Capture out(STDOUT_FILENO, scratch("stdout"));
  install({.threshold = Level::Info, .to_stdout = true, .file = log_file(), .max_file_size = kMax});
  for (const Record& r : records) {
    runtime::log::write(r.level, r.target, r.message);
  }
  const std::string printed = out.finish();

  const std::string filed = read_file(log_file());
  EXPECT_EQ(printed, filed);
  // The text is walked record by record instead of being split into lines, because the third
  // message contains line feeds. It is expected unchanged: after its own final line feed comes the
  // record's, which leaves an empty line.
  std::string_view rest = filed;
  for (const Record& r : records) {
    ASSERT_GE(rest.size(), kStampShape.size());
    EXPECT_TRUE(stamp_shaped(rest.substr(0, kStampShape.size()))) << rest;
    rest.remove_prefix(kStampShape.size());
    const std::string after_stamp = record_text(r.target, r.level_name, r.message) + "\n";
    ASSERT_EQ(rest.substr(0, after_stamp.size()), after_stamp);
    rest.remove_prefix(after_stamp.size());
  }
  EXPECT_TRUE(rest.empty()) << rest;
}

// Descriptors of this process open on the file.
int open_on(const fs::path& file) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Entries under /proc/self/fd are links to resolved paths, so file has to be given in that
    // form to match. The error code keeps a descriptor that cannot be read as a link from
    // throwing; it simply counts as no match.
    if (fs::read_symlink(entry.path(), ec) == file) ++count;
  }
  return count;
}

TEST_F(LogTest, ShutdownClosesTheFileAndDropsLaterRecordsUntilTheNextInstall) {
  install(file_only());
  runtime::log::info(kBackend, "[backend] before");
  // Exactly one descriptor is expected, so a second one left open on the same file would fail the
  // test as well.
  EXPECT_EQ(open_on(log_file()), 1);
  runtime::log::shutdown();
  EXPECT_EQ(open_on(log_file()), 0);
  EXPECT_FALSE(runtime::log::enabled(Level::Error));
  runtime::log::error(kBackend, "[backend] after");
  runtime::log::shutdown();  // again: nothing is left to end
  install(file_only());
  runtime::log::info(kBackend, "[backend] again");
  const std::vector<std::string> lines = split_lines(read_file(log_file()));
  // Two lines show both that the record written after shutdown is gone and that the new install
  // appended to the file instead of emptying it.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].ends_with("[backend] before")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[backend] again")) << lines[1];
}

TEST_F(LogTest, TimeStampIsUtcUnderAnotherTimeZone) {
  const char* previous = std::getenv("TZ");
  // The value is copied into a string because the setenv call below may invalidate the pointer
  // getenv returned.
  const std::optional<std::string> saved_tz =
      previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();

  install(file_only());
  const std::time_t before = std::time(nullptr);
  runtime::log::info(kBackend, "[backend] clock");
  const std::time_t after = std::time(nullptr);

  std::tm local{};
  std::tm utc{};
  localtime_r(&before, &local);
  gmtime_r(&before, &utc);
  // TZ is put back before the first assertion that can leave the test, so a failure here cannot
  // carry the Tokyo zone into later tests.
  if (saved_tz) {
    ::setenv("TZ", saved_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Tokyo is nine hours ahead of UTC all year, so the two hours must differ. If they were equal,
  // the zone change had no effect and the stamp check below would prove nothing.
  ASSERT_NE(local.tm_hour, utc.tm_hour) << "the time zone did not take effect";

  const std::vector<std::string> lines = split_lines(read_file(log_file()));
  ASSERT_EQ(lines.size(), 1U);
  const auto parsed = parse_line(lines[0]);
  ASSERT_TRUE(parsed) << lines[0];
  std::set<std::string> expected;
  // The clock may tick between the two readings, so the stamp of each second from before to after
  // is accepted.
  for (std::time_t t = before; t <= after; ++t) {
    expected.insert(utc_stamp(t));
  }
  EXPECT_EQ(expected.count(parsed->stamp), 1U) << parsed->stamp << " vs " << utc_stamp(before);
}

TEST_F(LogTest, RecordsBelowTheThresholdAreDropped) {
  struct Case {
    Level level;
    std::string_view name;
    bool written;
  };
  const std::vector<Case> cases = {
      {Level::Error, "ERROR", true},  {Level::Warn, "WARN", true},    {Level::Info, "INFO", true},
      {Level::Debug, "DEBUG", false}, {Level::Trace, "TRACE", false},
  };
  install(file_only());
  std::vector<std::string> expected;
  expected.reserve(cases.size());
  for (const Case& c : cases) {
    EXPECT_EQ(runtime::log::enabled(c.level), c.written) << c.name;
    EXPECT_EQ(runtime::log::level_name(c.level), c.name);
    // The message is the level's own name, so each line read back carries its expected level with
    // it and the two can be compared without counting positions.
    runtime::log::write(c.level, kBackend, c.name);
    if (c.written) {
      expected.emplace_back(c.name);
    }
  }
  std::vector<std::string> seen;
  for (const std::string& line : split_lines(read_file(log_file()))) {
    const auto parsed = parse_line(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->level, parsed->message);
    seen.push_back(parsed->level);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(LogTest, DebugTargetsTakeDebugRecordsAndNothingBelowThemUnderAnInfoThreshold) {
  Settings settings = file_only();
  settings.debug_targets = {"webview::console"};
  install(settings);
  runtime::log::write(Level::Debug, "webview::console", "kept");
  runtime::log::write(Level::Trace, "webview::console", "trace dropped");
  // This target is the listed one plus a letter, which shows that targets are matched by their
  // whole name and not by prefix.
  runtime::log::write(Level::Debug, "webview::consoles", "other target dropped");
  runtime::log::write(Level::Debug, kBackend, "backend dropped");
  runtime::log::write(Level::Info, kBackend, "info kept");
  std::vector<std::string> seen;
  for (const std::string& line : split_lines(read_file(log_file()))) {
    const auto parsed = parse_line(line);
    ASSERT_TRUE(parsed) << line;
    seen.push_back(parsed->level + " " + parsed->target + " " + parsed->message);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "DEBUG webview::console kept",
                      std::string("INFO ") + std::string(kBackend) + " info kept"}));
  // A later install without them drops Debug records again.
  install(file_only());
  runtime::log::write(Level::Debug, "webview::console", "now dropped");
  EXPECT_EQ(read_file(log_file()).find("now dropped"), std::string::npos);
}

TEST_F(LogTest, FileStartsAgainWithTheRecordThatWouldPassTheLimit) {
  const std::size_t overhead = line_length(kBackend, "INFO", 0);
  const std::size_t full = line_length(kBackend, "INFO", 100);
  std::size_t count = kMax / full;
  std::size_t rest = kMax - count * full;
  // The last record has to carry at least one character beyond its overhead. Here full is 148, so
  // 270 records leave 40 bytes, less than the 48 of overhead. One record is given back: 269
  // records leave 188 bytes, and the last message gets 140.
  if (rest <= overhead) {
    --count;
    rest += full;
  }
  install(file_only());
  for (std::size_t i = 0; i < count; ++i) {
    runtime::log::info(kBackend, std::string(100, 'a'));
  }
  runtime::log::info(kBackend, std::string(rest - overhead, 'b'));
  const std::string filled = read_file(log_file());
  // The file may reach the limit exactly: 269 * 148 + 188 = 40000 bytes. Only a record that would
  // go past it starts the file again.
  ASSERT_EQ(filled.size(), kMax);
  EXPECT_EQ(split_lines(filled).size(), count + 1);

  runtime::log::info(kBackend, "[backend] did not fit");
  const std::vector<std::string> lines = split_lines(read_file(log_file()));
  ASSERT_EQ(lines.size(), 1U);
  const auto parsed = parse_line(lines[0]);
  ASSERT_TRUE(parsed) << lines[0];
  EXPECT_EQ(parsed->message, "[backend] did not fit");
}

// Install empties a file that has already reached the limit and leaves a shorter one alone. The
// first record is then measured against what is left, so a file kept at install can still be
// replaced by that record.
TEST_F(LogTest, LeftoverFileIsEmptiedAtInstallOnlyWhenFull) {
  struct Case {
    std::size_t leftover;
    bool kept;
  };
  const std::vector<Case> cases = {
      {kMax, false}, {kMax + 1000, false}, {kMax - 1, true}, {640, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leftover);
    // The folder is removed each time, so every leftover is created afresh and install has to open
    // it anew.
    fs::remove_all(log_file().parent_path());
    write_bytes(log_file(), c.leftover);
    const std::string old = read_file(log_file());
    ASSERT_EQ(old.size(), c.leftover);

    install(file_only());
    EXPECT_EQ(fs::file_size(log_file()), c.kept ? c.leftover : 0U);

    constexpr std::string_view kFirst = "[backend] first of this run";
    runtime::log::info(kBackend, kFirst);
    const std::string content = read_file(log_file());
    const std::size_t line = line_length(kBackend, "INFO", kFirst.size());
    // The record's line takes 75 bytes. After 39999 bytes it does not fit, so the file is kept at
    // install but started again now; after 640 bytes it is appended and the file grows to 715.
    const bool appended = c.kept && c.leftover + line <= kMax;
    EXPECT_EQ(content.size(), (appended ? c.leftover : 0U) + line);
    EXPECT_EQ(content.starts_with(old), appended);
    EXPECT_TRUE(content.ends_with(std::string(kFirst) + "\n"));
  }
}

TEST_F(LogTest, OversizeRecordIsWrittenWholeAndTheNextStartsANewFile) {
  // Its line of 50048 bytes cannot fit even in an empty file. The record is expected neither cut
  // nor dropped, so for as long as it is the last one the file is larger than the limit.
  const std::string huge(kMax + 10000, 'z');
  install(file_only());
  runtime::log::info(kBackend, "[backend] before");
  runtime::log::info(kBackend, huge);
  const std::string alone = read_file(log_file());
  EXPECT_EQ(alone.size(), line_length(kBackend, "INFO", huge.size()));
  EXPECT_TRUE(alone.ends_with("] " + huge + "\n"));
  EXPECT_EQ(alone.find("[backend] before"), std::string::npos);

  runtime::log::info(kBackend, "[backend] after");
  const std::vector<std::string> lines = split_lines(read_file(log_file()));
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].ends_with("] [backend] after")) << lines[0];
}

TEST_F(LogTest, DeletedFileIsWrittenUntilTheNextRotation) {
  const std::string message(200, 'd');
  const std::size_t line = line_length(kBackend, "INFO", message.size());
  // Room for exactly two lines of 248 bytes. The second record fills the file without passing the
  // limit, so only the third causes a rotation.
  install(file_only(2 * line));
  runtime::log::info(kBackend, message);
  fs::remove(log_file());
  // The logger still holds its descriptor on the removed file, so this record goes there and no
  // file appears under the path. The rotation below opens the path again and creates one.
  runtime::log::info(kBackend, message);
  EXPECT_FALSE(fs::exists(log_file()));
  runtime::log::info(kBackend, "[backend] new file");
  const std::vector<std::string> lines = split_lines(read_file(log_file()));
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].ends_with("] [backend] new file")) << lines[0];
}

TEST_F(LogTest, FailedStdoutWriteIsReportedAndTheFileStillWritten) {
  struct Case {
    std::string_view name;
    int (*open_broken)();
  };
  const std::vector<Case> cases = {
      {"reader gone",
       [] {
         // The read end is closed at once, so with SIGPIPE ignored each write to the returned end
         // fails with EPIPE. The other case uses /dev/full, where writes fail with ENOSPC.
         int fds[2];
         if (::pipe2(fds, O_CLOEXEC) != 0) {
           return -1;
         }
         ::close(fds[0]);
         return fds[1];
       }},
      {"device full", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
  };
  const IgnoreSigpipe ignore_sigpipe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_file().parent_path());
    const int broken = c.open_broken();
    ASSERT_GE(broken, 0);
    Capture err(STDERR_FILENO, scratch("stderr"));
    {
      // This inner scope ends the redirection before the checks, so a failure message from
      // GoogleTest reaches the real standard output. The broken descriptor can be closed early, as
      // the redirection has its own duplicate.
      Redirect out(STDOUT_FILENO, broken);
      ::close(broken);
      install(
          {.threshold = Level::Info, .to_stdout = true, .file = log_file(), .max_file_size = kMax});
      runtime::log::warn(kBackend, "[backend] failed to stop process: gone");
      runtime::log::info(kBackend, "[backend] carried on");
    }
    const std::string reports = err.finish();

    const std::string filed = read_file(log_file());
    const std::vector<std::string> lines = split_lines(filed);
    ASSERT_EQ(lines.size(), 2U) << filed;
    for (const std::string& line : lines) {
      // The report must contain the whole line as it stands in the file, stamp included, so the
      // lost output can still be read on standard error.
      EXPECT_NE(reports.find(line + "\n"), std::string::npos) << reports;
    }
    const std::vector<std::string> report_lines = split_lines(reports);
    ASSERT_EQ(report_lines.size(), 2U) << reports;
    for (const std::string& report : report_lines) {
      EXPECT_NE(report.find("standard output"), std::string::npos) << report;
    }
  }
}

TEST_F(LogTest, FailedFileWriteIsReportedAndStdoutStillWritten) {
  const std::string message(100, 'f');
  Capture err(STDERR_FILENO, scratch("stderr"));
  Capture out(STDOUT_FILENO, scratch("stdout"));
  // The limit is the length of the first record's line, 148 bytes. That record fills the file, and
  // the next one needs a rotation just when the folder is gone. The captures lie beside the logs
  // folder and outlive its removal.
  install({.threshold = Level::Info,
           .to_stdout = true,
           .file = log_file(),
           .max_file_size = line_length(kBackend, "INFO", message.size())});
  runtime::log::info(kBackend, message);
  fs::remove_all(log_file().parent_path());
  runtime::log::info(kBackend, "[backend] no folder");   // rotation cannot reopen
  runtime::log::info(kBackend, "[backend] still none");  // nor can the next record
  fs::create_directories(log_file().parent_path());
  runtime::log::info(kBackend, "[backend] folder back");
  const std::string printed = out.finish();
  const std::string reports = err.finish();

  const std::vector<std::string> printed_lines = split_lines(printed);
  ASSERT_EQ(printed_lines.size(), 4U) << printed;
  const std::vector<std::string> report_lines = split_lines(reports);
  ASSERT_EQ(report_lines.size(), 2U) << reports;
  for (std::size_t i = 0; i < report_lines.size(); ++i) {
    EXPECT_NE(report_lines[i].find(log_file().string()), std::string::npos);
    // Report 0 belongs to the second record and report 1 to the third, hence the shift by one. The
    // first record and the last one reached the file and have no report.
    EXPECT_TRUE(report_lines[i].ends_with(printed_lines[i + 1])) << report_lines[i];
  }
  // The two records that failed are not written later: once the folder exists again, the file
  // starts with the record that found it.
  EXPECT_EQ(read_file(log_file()), printed_lines[3] + "\n");
}

TEST_F(LogTest, InstallFailsWhenTheFolderOrFileCannotBeMade) {
  std::ofstream(scratch("plain")) << "not a folder";
  fs::create_directories(scratch("folder"));
  struct Case {
    fs::path file;
    std::string prefix;
  };
  // The first path runs through a plain file, so its folders cannot be created. The second names
  // an existing folder, which cannot be opened for writing as a file.
  const std::vector<Case> cases = {
      {scratch("plain") / "logs" / "velmor-desktop.log",
       "failed to create log folder " + (scratch("plain") / "logs").string() + ": "},
      {scratch("folder"), "failed to open log file " + scratch("folder").string() + ": "},
  };
  install(file_only());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto installed = runtime::log::install({.file = c.file, .max_file_size = kMax});
    ASSERT_FALSE(installed.has_value());
    const std::string& text = installed.error().message;
    ASSERT_TRUE(text.starts_with(c.prefix)) << text;
    // After the prefix there must be a reason, starting with a small letter and staying on one
    // line.
    ASSERT_GT(text.size(), c.prefix.size());
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(text[c.prefix.size()]))) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  // The logger that was in place stays.
  runtime::log::info(kBackend, "[backend] still here");
  EXPECT_TRUE(read_file(log_file()).ends_with("] [backend] still here\n"));
}

// The mask drops the file type and keeps the permission bits with set-id and sticky. It returns a
// value, so it cannot use a fatal assertion; if stat fails, the zeroed struct yields mode 0 and
// the caller's comparison fails too.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Others on the machine read neither the log nor its folder, whatever the umask.
TEST_F(LogTest, InstallMakesTheFolderAndTheFileOwnerOnly) {
  // Under 0 the mask removes nothing, so modes left at the usual defaults would show up as open to
  // others. The folder names are the masks in decimal: 0, 18 and 63.
  const std::vector<mode_t> umasks = {0, 022, 077};
  for (const mode_t mask : umasks) {
    SCOPED_TRACE(mask);
    const fs::path top = scratch("a") / std::to_string(mask);
    const fs::path file = top / "app" / "logs" / "velmor-desktop.log";
    // The mask belongs to the whole process, so it is put back before the assertion below can
    // leave the test.
    const mode_t previous = ::umask(mask);
    const auto installed =
        runtime::log::install({.file = file, .max_file_size = kMax, .own_folder = top / "app"});
    ::umask(previous);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(mode_of(file), 0600);
    for (const fs::path& dir : {top, top / "app", top / "app" / "logs"}) {
      EXPECT_EQ(mode_of(dir), 0700) << dir;
    }
    // The file made again at a rotation is the same.
    runtime::log::info(kBackend, std::string(kMax, 'x'));
    runtime::log::info(kBackend, "[backend] after the rotation");
    EXPECT_TRUE(read_file(file).ends_with("] [backend] after the rotation\n"));
    EXPECT_EQ(mode_of(file), 0600);
  }
}

// An earlier version made them readable by everyone: they are tightened, from
// the program's own folder down; the user's folders above it stay as they are.
TEST_F(LogTest, InstallTightensTheFolderAndTheFileAnEarlierVersionLeftOpen) {
  struct Case {
    const char* name;
    fs::path own;  // relative to the case's folder
    std::vector<const char*> private_dirs;
  };
  // With the own folder above the log, both it and the logs folder are tightened. With no own
  // folder, or with one that does not contain the log, only the folder holding the file is.
  const std::vector<Case> cases = {
      {"own", "state/app", {"state/app", "state/app/logs"}},
      {"alone", "", {"state/app/logs"}},
      {"elsewhere", "other", {"state/app/logs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = scratch(c.name);
    const fs::path file = top / "state" / "app" / "logs" / "velmor-desktop.log";
    fs::create_directories(file.parent_path());
    fs::create_directories(top / "other");
    std::ofstream(file) << "[old] line\n";
    for (const fs::path& dir : {top, top / "state", top / "state" / "app", file.parent_path()}) {
      // chmod sets the mode whatever the umask is, so each folder really starts open; modes given
      // at creation would be reduced by the mask.
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const auto installed =
        runtime::log::install({.file = file,
                               .max_file_size = kMax,
                               .own_folder = c.own.empty() ? fs::path() : top / c.own});
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(read_file(file), "[old] line\n");
    for (const fs::path& dir :
         {top / "state" / "app" / "logs", top / "state" / "app", top / "state", top}) {
      const bool own = std::any_of(c.private_dirs.begin(), c.private_dirs.end(),
                                   [&](const char* d) { return top / d == dir; });
      EXPECT_EQ(mode_of(dir), own ? 0700 : 0755) << dir;
    }
  }
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines) {
  Capture out(STDOUT_FILENO, scratch("stdout"));
  install({.threshold = Level::Info, .to_stdout = true, .file = log_file(), .max_file_size = kMax});
  {
    // The latch releases all writers together so that their records overlap. It is declared before
    // the threads, so it outlives them, and the end of this scope joins them all before the output
    // is read.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &start] {
        start.arrive_and_wait();
        for (int i = 0; i < kRecords; ++i) {
          runtime::log::info(kEvents,
                             "[backend:" + std::to_string(t) + "] seq=" + std::to_string(i));
        }
      });
    }
  }
  const std::string printed = out.finish();
  const std::string filed = read_file(log_file());

  // Every line well-formed; each writer's records in the order it wrote them.
  const auto check = [](std::string_view text, bool complete) {
    ASSERT_TRUE(text.ends_with('\n'));
    std::map<std::string, int> next;
    std::size_t count = 0;
    for (const std::string& line : split_lines(text)) {
      const auto parsed = parse_line(line);
      ASSERT_TRUE(parsed) << line;
      ASSERT_EQ(parsed->target, kEvents);
      ASSERT_EQ(parsed->level, "INFO");
      const std::size_t tag_end = parsed->message.find("] seq=");
      ASSERT_NE(tag_end, std::string::npos) << line;
      const std::string writer = parsed->message.substr(0, tag_end);
      const int seq = std::stoi(parsed->message.substr(tag_end + 6));
      // Standard output has every record, so each writer must start at 0, the value the map gives
      // a new key. The file has lost its beginning to rotation, so a writer's first number there
      // may be anything from 0 up, and from then on each must follow the last.
      if (complete || next.contains(writer)) {
        ASSERT_EQ(seq, next[writer]) << line;
      } else {
        ASSERT_GE(seq, 0) << line;
      }
      next[writer] = seq + 1;
      ++count;
    }
    if (complete) {
      EXPECT_EQ(count, std::size_t{kThreads} * kRecords);
      for (const auto& [writer, n] : next) {
        EXPECT_EQ(n, kRecords) << writer;
      }
    }
  };
  check(printed, true);
  check(filed, false);
  EXPECT_LE(filed.size(), kMax);
}

}  // namespace

namespace {

// Up to 700 bytes and more, in no simple order.
std::string message_of(std::size_t i) {
  // For i = 19 the length is 703 % 700 = 3 and the letter is 't', giving "19 ttt". The leading
  // number makes each message distinct, so a lost or swapped record shows up in the comparison.
  return std::to_string(i) + " " + std::string((i * 37) % 700, static_cast<char>('a' + i % 26));
}

// The lines of a file without their stamps.
std::vector<std::string> unstamped(const fs::path& file) {
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(read_file(file))) {
    // The min keeps substr within range for continuation lines shorter than a stamp, which become
    // empty. Longer ones lose their first 22 characters, but equally in both files being compared.
    lines.push_back(line.substr(std::min(line.size(), kStampShape.size())));
  }
  return lines;
}

TEST_F(LogTest, BatchLeavesTheSameFileAsRecordsWrittenOneByOne) {
  constexpr std::string_view kPrefix = "[backend:1] stderr: ";
  // Lengths that pass the limit several times within the batch, one record on
  // its own larger than the limit, and one message of several lines.
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < 400; ++i) {
    messages.push_back(message_of(i));
  }
  // The positions matter to the lengths tried below: the oversize record is at 150, the message of
  // several lines at 151 and the empty one at 152. A batch of 151 therefore ends with the oversize
  // record, and one of 153 with the empty message.
  messages.insert(messages.begin() + 150, std::string(kMax + 5, 'o'));
  messages.insert(messages.begin() + 151, "two\nlines\n");
  messages.insert(messages.begin() + 152, "");
  // The views are taken after the last insert, since an insert moves the strings and would leave
  // earlier views dangling.
  const std::vector<std::string_view> views(messages.begin(), messages.end());

  for (const std::size_t upto :
       {std::size_t{120}, std::size_t{151}, std::size_t{153}, views.size()}) {
    SCOPED_TRACE(upto);
    const std::span<const std::string_view> part(views.data(), upto);
    const fs::path single = scratch("single-" + std::to_string(upto)) / "velmor-desktop.log";
    install({.threshold = Level::Info, .to_stdout = false, .file = single, .max_file_size = kMax});
    for (const std::string_view message : part) {
      runtime::log::error(kEvents, std::string(kPrefix) + std::string(message));
    }

    const fs::path batched = scratch("batched-" + std::to_string(upto)) / "velmor-desktop.log";
    install({.threshold = Level::Info, .to_stdout = true, .file = batched, .max_file_size = kMax});
    Capture out(STDOUT_FILENO, scratch("stdout-" + std::to_string(upto)));
    runtime::log::write_batch(Level::Error, kEvents, kPrefix, part);
    const std::string printed = out.finish();

    // Only a record that is alone in the file may exceed the limit, so the largest record's line,
    // 40082 bytes, bounds the file.
    EXPECT_LE(fs::file_size(batched), line_length(kEvents, "ERROR", kPrefix.size() + kMax + 5));
    EXPECT_EQ(unstamped(batched), unstamped(single));
    std::string expected;
    for (const std::string_view message : part) {
      expected += record_text(kEvents, "ERROR", std::string(kPrefix) + std::string(message)) + "\n";
    }
    std::string printed_unstamped;
    for (const std::string& line : split_lines(printed)) {
      // A continuation line has no stamp and does not parse, so it is kept whole. Standard output
      // has no size limit, so all records of the batch are expected there in order.
      printed_unstamped += (parse_line(line) ? line.substr(kStampShape.size()) : line) + "\n";
    }
    EXPECT_EQ(printed_unstamped, expected);
  }
}

// Standard output on a FIFO that is open but never read: logging goes on,
// the file keeps every record, and once output moves again the file tells how
// much standard output missed.
TEST_F(LogTest, AnUnreadStandardOutputNeverHoldsTheCaller) {
  const fs::path fifo = scratch("unread");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is opened first and without blocking, so this call does not wait for a writer, and
  // the blocking open of the write end then finds a reader and returns at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto drain = [reader] {
    std::string got;
    std::array<char, 65536> block{};
    // The descriptor does not block, so an empty pipe gives -1 and ends the loop, just as end of
    // file does with 0.
    for (ssize_t n = 0; (n = ::read(reader, block.data(), block.size())) > 0;) {
      got.append(block.data(), static_cast<std::size_t>(n));
    }
    return got;
  };
  constexpr int kMany = 1000;  // about 1 MiB, many times what the pipe holds
  const std::string message(1000, 'm');
  const std::string last = "[backend] read again";
  std::string seen;
  std::string after;
  std::string before_last;  // the file before the last record
  bool waited = false;
  {
    Redirect out(STDOUT_FILENO, writer);
    ::close(writer);
    // The test needs a limit of 0 to mean none: all 1000 lines of 1048 bytes have to stay in the
    // file, as they are the reference for what standard output should have received.
    install({.threshold = Level::Info, .to_stdout = true, .file = log_file(), .max_file_size = 0});
    auto logging = std::async(std::launch::async, [&] {
      for (int i = 0; i < kMany; ++i) runtime::log::info(kBackend, message);
    });
    waited = logging.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
    // A logger that waits for the reader is let go, so that the test can end.
    while (logging.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      seen += drain();
    }
    before_last = read_file(log_file());
    // Emptying the pipe makes room, so the next record can be printed and the logger can tell what
    // was lost. The file was read just before, so before_last holds neither the notice nor the
    // last record.
    seen += drain();
    runtime::log::info(kBackend, last);
    after = drain();
    runtime::log::shutdown();
  }
  ::close(reader);
  EXPECT_FALSE(waited) << "a record waited for the reader of standard output";

  const std::vector<std::string> filed = split_lines(before_last);
  ASSERT_EQ(filed.size(), static_cast<std::size_t>(kMany));
  std::string records;
  for (const std::string& line : filed) records += line + "\n";
  const std::string last_line = record_text(kBackend, "INFO", last) + "\n";
  ASSERT_TRUE(after.ends_with(last_line)) << after.substr(0, 200);
  ASSERT_GE(after.size(), last_line.size() + kStampShape.size());
  // What comes before the last record's stamp still belongs to the earlier output, such as the
  // line feed that ends a line cut short.
  seen += after.substr(0, after.size() - last_line.size() - kStampShape.size());

  const std::vector<std::string> now = split_lines(read_file(log_file()));
  ASSERT_EQ(now.size(), filed.size() + 2);
  const std::optional<ParsedLine> notice = parse_line(now[now.size() - 2]);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->target, "runtime::log");
  EXPECT_EQ(notice->level, "WARN");
  const std::string said = "standard output was not read: ";
  ASSERT_TRUE(notice->message.starts_with(said)) << notice->message;
  // stoul stops at the space after the number. The whole message is then rebuilt from that number,
  // which checks the wording after it.
  const std::size_t dropped = std::stoul(notice->message.substr(said.size()));
  EXPECT_EQ(notice->message, said + std::to_string(dropped) + " bytes of log were dropped from it");
  // What reached the reader is the records' beginning, a line cut short ended
  // by a line feed of its own; the notice counts the rest.
  const bool cut = !records.starts_with(seen);
  // The added line feed is not part of the records. If the pipe took 65536 bytes, ending inside
  // the 63rd line, seen would hold 65537 bytes, printed would be 65536, and the notice would have
  // to say 1048000 - 65536 = 982464.
  const std::size_t printed = seen.size() - (cut ? 1 : 0);
  EXPECT_GT(dropped, 0U);
  EXPECT_EQ(records.substr(0, printed), seen.substr(0, printed));
  EXPECT_EQ(printed + dropped, records.size());
}

}  // namespace
