// The process-wide logger: one line per record to standard output and to a
// size-limited file. Each target has its own lock; a failed write is reported
// on standard error and the next record carries on. Standard output never
// holds a caller: what a reader does not take in time is dropped and counted,
// and the file says so once output moves again.

#include "runtime/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "private_dir.hpp"
#include "runtime/unique_fd.hpp"

namespace runtime::log {
namespace {

constexpr std::string_view kLogTarget = "runtime::log";

struct LogFile {
  std::mutex mutex;  // guards everything below
  std::filesystem::path path;
  std::uintmax_t max_size = 0;
  UniqueFd fd;
  std::uintmax_t size = 0;
};

// Where standard output's lines go without waiting for its reader. A pipe, a
// FIFO or a terminal is opened once more, as a description of our own that does
// not block (the one the process shares with others keeps its flags); a file
// never waits; a socket is sent to without waiting. Where none of that can be
// had, a write goes only while the descriptor is ready, a pipe's atomic size at
// a time.
struct Echo {
  enum class Mode : std::uint8_t { Direct, Own, Socket, Polled };
  Mode mode = Mode::Direct;
  UniqueFd own;
  dev_t device = 0;  // what standard output was when the mode was chosen
  ino_t inode = 0;
  bool chosen = false;
  std::uint64_t dropped = 0;  // bytes not written since output last moved
  bool mid_line = false;      // the last write stopped inside a line
};

struct Logger {
  Level threshold = Level::Info;
  std::vector<std::string> debug_targets;
  bool to_stdout = true;
  LogFile file;
  Echo echo;  // guarded by Global::stdout_mutex
};

struct Global {
  std::shared_mutex mutex;  // guards current; held only to swap or copy it
  std::shared_ptr<Logger> current;
  std::atomic<std::uint8_t> threshold{0};  // 0: not installed
  std::atomic<bool> debug_targets{false};  // some target takes Debug records
  // Standard output and error are one per process, whichever logger writes.
  std::mutex stdout_mutex;
  std::mutex stderr_mutex;
};

// The registry outlives every logger; the logger itself lives from install()
// to shutdown(). Platform threads that report after shutdown() are turned away
// by the threshold before they touch anything else.
Global& global() {
  static Global g;
  return g;
}

std::string describe(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

struct WriteOutcome {
  std::size_t written = 0;
  int error = 0;
};

// One writev, or what stands for it: the bytes written, or -1 with errno.
using WriteFn = ssize_t (*)(int fd, const iovec* pieces, int count);

ssize_t plain_writev(int fd, const iovec* pieces, int count) {
  return ::writev(fd, pieces, count);
}

ssize_t send_now(int fd, const iovec* pieces, int count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A write only while the descriptor takes one, of no more than a pipe takes at
// once; a descriptor in error is written to, so that the error is seen.
ssize_t write_when_ready(int fd, const iovec* pieces, int /*count*/) {
  pollfd ready{fd, POLLOUT, 0};
  int n = 0;
  do {
    n = ::poll(&ready, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n > 0 && (ready.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0)) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd, pieces[0].iov_base, std::min<std::size_t>(pieces[0].iov_len, PIPE_BUF));
}

// All of the pieces in order, resuming after partial writes and interrupted calls.
WriteOutcome write_all(int fd, std::span<iovec> pieces, WriteFn writev_fn = plain_writev) {
  WriteOutcome outcome;
  std::size_t at = 0;
  while (at < pieces.size()) {
    if (pieces[at].iov_len == 0) {
      ++at;
      continue;
    }
    const ssize_t n = writev_fn(fd, &pieces[at], static_cast<int>(pieces.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outcome.error = n < 0 ? errno : EIO;
      break;
    }
    outcome.written += static_cast<std::size_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (at < pieces.size() && left >= pieces[at].iov_len) left -= pieces[at++].iov_len;
    if (left > 0) {
      pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + left;
      pieces[at].iov_len -= left;
    }
  }
  return outcome;
}

iovec piece(std::string_view data) {
  return {const_cast<char*>(data.data()), data.size()};
}

WriteOutcome write_all(int fd, std::string_view data) {
  std::array<iovec, 1> pieces{piece(data)};
  return write_all(fd, pieces);
}

// Appends, creating the file for its owner alone; a file an earlier version
// left readable by others is made owner-only.
int open_file(LogFile& file, bool truncate) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = ::open(file.path.c_str(), flags, 0600);
  if (fd < 0) {
    return errno;
  }
  UniqueFd owned(fd);
  if (const int err = private_files::restrict_file(fd)) return err;
  file.fd = std::move(owned);
  struct stat st {};
  file.size = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  return 0;
}

// One file is kept: the old one is deleted and an empty one started. Truncating
// as well covers a file that could not be deleted.
int start_again(LogFile& file) {
  file.fd.reset();
  ::unlink(file.path.c_str());
  return open_file(file, true);
}

bool too_large(const LogFile& file, std::uintmax_t size, std::uintmax_t adding) {
  return file.max_size > 0 && size > 0 && size + adding > file.max_size;
}

// The lines of one batch, which share their head: the stamp (the clock is read
// once for the batch), target, level and the batch's message prefix. Each line
// is the head, its message and a line feed.
struct Lines {
  std::string head;
  std::span<const std::string_view> messages;

  [[nodiscard]] std::size_t count() const { return messages.size(); }
  [[nodiscard]] std::size_t size_of(std::size_t index) const {
    return head.size() + messages[index].size() + 1;
  }
  [[nodiscard]] std::string line(std::size_t index) const {
    std::string text(head);
    text.append(messages[index]).push_back('\n');
    return text;
  }
  // The line holding the byte at `offset` from the start of line `first`.
  [[nodiscard]] std::size_t line_at(std::size_t first, std::size_t offset) const {
    std::size_t index = first;
    for (std::size_t end = size_of(index); end <= offset; end += size_of(index)) ++index;
    return index;
  }
};

// Short lines are copied together and written in blocks of about this size:
// the copy costs less than the kernel's walk over three small pieces per line.
// A longer message is written from where it is.
constexpr std::size_t kWriteBlock = std::size_t{64} * 1024;
constexpr std::size_t kCopiedMessage = 4096;

// Lines first..last-1, through `buffer`.
WriteOutcome write_lines(int fd, const Lines& lines, std::size_t first, std::size_t last,
                         std::string& buffer, WriteFn writev_fn = plain_writev) {
  static constexpr std::string_view kFeed = "\n";
  WriteOutcome outcome;
  buffer.clear();
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view message = lines.messages[i];
    std::array<iovec, 3> pieces{};
    std::span<iovec> now;
    if (message.size() >= kCopiedMessage) {
      buffer.append(lines.head);
      pieces = {piece(buffer), piece(message), piece(kFeed)};
      now = pieces;
    } else {
      buffer.append(lines.head).append(message).push_back('\n');
      if (buffer.size() < kWriteBlock && i + 1 < last) continue;
      pieces[0] = piece(buffer);
      now = std::span(pieces).first(1);
    }
    const WriteOutcome part = write_all(fd, now, writev_fn);
    outcome.written += part.written;
    if (part.error != 0) {
      outcome.error = part.error;
      break;
    }
    buffer.clear();
  }
  return outcome;
}

struct LineFailure {
  std::size_t index = 0;
  int error = 0;
};

// The file's rule applied to each line in turn, as if written one by one, with
// the lines between two rotations written together. A failed line is reported
// and the next one carries on.
std::vector<LineFailure> write_file(LogFile& file, const Lines& lines, std::string& buffer) {
  std::vector<LineFailure> failures;
  const std::lock_guard lock(file.mutex);
  std::size_t first = 0;
  while (first < lines.count()) {
    if (!file.fd) {
      if (const int err = open_file(file, false)) {
        failures.push_back({first++, err});
        continue;
      }
    }
    if (too_large(file, file.size, lines.size_of(first))) {
      if (const int err = start_again(file)) {
        failures.push_back({first++, err});
        continue;
      }
    }
    std::size_t last = first + 1;
    std::uintmax_t run = lines.size_of(first);
    while (last < lines.count() && !too_large(file, file.size + run, lines.size_of(last))) {
      run += lines.size_of(last++);
    }
    const WriteOutcome outcome = write_lines(file.fd.get(), lines, first, last, buffer);
    file.size += outcome.written;
    if (outcome.error != 0) {
      const std::size_t failed = lines.line_at(first, outcome.written);
      failures.push_back({failed, outcome.error});
      first = failed + 1;
      continue;
    }
    first = last;
  }
  return failures;
}

// Chooses how standard output is written, again whenever it was pointed elsewhere.
void choose_echo(Echo& echo) {
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) != 0) {
    echo = Echo{};
    return;
  }
  if (echo.chosen && echo.device == out.st_dev && echo.inode == out.st_ino) return;
  const std::uint64_t dropped = echo.dropped;
  echo = Echo{};
  echo.chosen = true;
  echo.device = out.st_dev;
  echo.inode = out.st_ino;
  echo.dropped = dropped;
  if (S_ISREG(out.st_mode) || S_ISBLK(out.st_mode)) return;
  if (S_ISSOCK(out.st_mode)) {
    echo.mode = Echo::Mode::Socket;
    return;
  }
  // Another description of the same pipe or terminal; /dev/fd would only
  // duplicate the shared one.
  const std::string self = fmt::format("/proc/self/fd/{}", STDOUT_FILENO);
  const int fd = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat again {};
  if (fd >= 0 && ::fstat(fd, &again) == 0 && again.st_dev == out.st_dev &&
      again.st_ino == out.st_ino) {
    echo.own.reset(fd);
    echo.mode = Echo::Mode::Own;
    return;
  }
  if (fd >= 0) ::close(fd);
  echo.mode = Echo::Mode::Polled;
}

struct EchoTarget {
  int fd;
  WriteFn writev_fn;
};

EchoTarget echo_target(const Echo& echo) {
  switch (echo.mode) {
    case Echo::Mode::Own:
      return {echo.own.get(), plain_writev};
    case Echo::Mode::Socket:
      return {STDOUT_FILENO, send_now};
    case Echo::Mode::Polled:
      return {STDOUT_FILENO, write_when_ready};
    case Echo::Mode::Direct:
      break;
  }
  return {STDOUT_FILENO, plain_writev};
}

bool would_wait(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

struct StdoutOutcome {
  std::vector<LineFailure> failures;
  std::uint64_t dropped = 0;  // when output moved again after this many bytes were dropped
};

// Every line together, unless one fails: that one is reported, and the next
// carries on. What the reader does not take now is dropped: the rest of this
// batch, and every batch until output moves again.
StdoutOutcome write_stdout(Echo& echo, const Lines& lines, std::string& buffer) {
  StdoutOutcome result;
  const std::lock_guard lock(global().stdout_mutex);
  choose_echo(echo);
  const EchoTarget target = echo_target(echo);
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines.count(); ++i) total += lines.size_of(i);
  if (echo.mid_line) {
    // The line cut short ends before the next one starts.
    std::array<iovec, 1> feed{piece("\n")};
    const WriteOutcome ended = write_all(target.fd, feed, target.writev_fn);
    if (would_wait(ended.error)) {
      echo.dropped += total;
      return result;
    }
    echo.mid_line = false;
  }
  std::size_t first = 0;
  std::size_t done = 0;  // bytes of the lines before `first`
  while (first < lines.count()) {
    const WriteOutcome outcome =
        write_lines(target.fd, lines, first, lines.count(), buffer, target.writev_fn);
    if (outcome.error == 0) {
      if (echo.dropped > 0) result.dropped = std::exchange(echo.dropped, 0);
      return result;
    }
    if (would_wait(outcome.error)) {
      if (outcome.written > 0 && echo.dropped > 0) result.dropped = std::exchange(echo.dropped, 0);
      const std::size_t failed = lines.line_at(first, outcome.written);
      std::size_t line_start = done;
      for (std::size_t i = first; i < failed; ++i) line_start += lines.size_of(i);
      echo.mid_line = done + outcome.written > line_start;
      echo.dropped += total - done - outcome.written;
      return result;
    }
    const std::size_t failed = lines.line_at(first, outcome.written);
    result.failures.push_back({failed, outcome.error});
    for (std::size_t i = first; i <= failed; ++i) done += lines.size_of(i);
    first = failed + 1;
  }
  return result;
}

void report_failure(std::string_view target, int err, std::string_view line) {
  const std::string report =
      fmt::format("failed to write log record to {}: {}: {}", target, describe(err), line);
  const std::lock_guard lock(global().stderr_mutex);
  // Nowhere is left to tell if this fails too.
  (void)write_all(STDERR_FILENO, report);
}

// "[YYYY-MM-DD][HH:MM:SS]", now, in UTC.
std::string stamp_now() {
  const std::time_t second = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&second, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Lines format_lines(Level level, std::string_view target, std::string_view prefix,
                   std::span<const std::string_view> messages) {
  return {fmt::format("{}[{}][{}] {}", stamp_now(), target, level_name(level), prefix), messages};
}

std::shared_ptr<Logger> current_logger() {
  Global& g = global();
  const std::shared_lock lock(g.mutex);
  return g.current;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

Result<void> install(const Settings& settings) {
  auto logger = std::make_shared<Logger>();
  logger->threshold = settings.threshold;
  logger->debug_targets = settings.debug_targets;
  logger->to_stdout = settings.to_stdout;
  logger->file.path = settings.file;
  logger->file.max_size = settings.max_file_size;

  const std::filesystem::path folder = settings.file.parent_path();
  if (!folder.empty()) {
    if (const int err = private_files::make_dir(folder, settings.own_folder)) {
      return fail(
          fmt::format("failed to create log folder {}: {}", folder.string(), describe(err)));
    }
  }
  LogFile& file = logger->file;
  int err = open_file(file, false);
  // A leftover file that is already full is started again before the first record.
  if (err == 0 && file.max_size > 0 && file.size >= file.max_size) {
    err = start_again(file);
  }
  if (err != 0) {
    return fail(fmt::format("failed to open log file {}: {}", file.path.string(), describe(err)));
  }

  Global& g = global();
  {
    const std::unique_lock lock(g.mutex);
    g.current.swap(logger);
    g.threshold.store(static_cast<std::uint8_t>(settings.threshold), std::memory_order_release);
    g.debug_targets.store(!settings.debug_targets.empty(), std::memory_order_release);
  }
  logger.reset();  // the previous logger, if any, closes its file outside the lock
  return {};
}

void shutdown() {
  Global& g = global();
  std::shared_ptr<Logger> last;
  {
    const std::unique_lock lock(g.mutex);
    g.threshold.store(0, std::memory_order_release);
    last.swap(g.current);
  }
  // Closed outside the lock, or by the last writer still holding it.
  last.reset();
}

bool enabled(Level level) {
  const std::uint8_t threshold = global().threshold.load(std::memory_order_acquire);
  return threshold != 0 && static_cast<std::uint8_t>(level) <= threshold;
}

void write(Level level, std::string_view target, std::string_view message) {
  write_batch(level, target, {}, std::span<const std::string_view>(&message, 1));
}

void write_batch(Level level, std::string_view target, std::string_view prefix,
                 std::span<const std::string_view> messages) {
  const bool maybe_lifted =
      level == Level::Debug && global().debug_targets.load(std::memory_order_acquire);
  if (messages.empty() || (!enabled(level) && !maybe_lifted)) {
    return;
  }
  const std::shared_ptr<Logger> logger = current_logger();
  if (!logger) {
    return;
  }
  if (static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(logger->threshold) &&
      !(level == Level::Debug &&
        std::find(logger->debug_targets.begin(), logger->debug_targets.end(), target) !=
            logger->debug_targets.end())) {
    return;
  }
  const Lines lines = format_lines(level, target, prefix, messages);
  std::string buffer;
  std::uint64_t dropped = 0;
  if (logger->to_stdout) {
    StdoutOutcome out = write_stdout(logger->echo, lines, buffer);
    for (const LineFailure& failed : out.failures) {
      report_failure("standard output", failed.error, lines.line(failed.index));
    }
    dropped = out.dropped;
  }
  if (dropped > 0) {
    // Said once, in the file only, before the lines that moved it again.
    const std::string text =
        fmt::format("standard output was not read: {} bytes of log were dropped from it", dropped);
    const std::string_view notice = text;
    const Lines said = format_lines(Level::Warn, kLogTarget, {}, std::span(&notice, 1));
    for (const LineFailure& failed : write_file(logger->file, said, buffer)) {
      report_failure(logger->file.path.string(), failed.error, said.line(failed.index));
    }
  }
  for (const LineFailure& failed : write_file(logger->file, lines, buffer)) {
    report_failure(logger->file.path.string(), failed.error, lines.line(failed.index));
  }
}

}  // namespace runtime::log
