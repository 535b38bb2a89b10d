// The process-wide logger: one line per record to standard output and to a
// size-limited file. Each target has its own lock; a failed write is reported
// on standard error and the next record carries on.

#include "runtime/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

#include "runtime/unique_fd.hpp"

namespace runtime::log {
namespace {

constexpr std::string_view kStampShape = "[YYYY-MM-DD][HH:MM:SS]";

struct LogFile {
  std::mutex mutex;  // guards everything below
  std::filesystem::path path;
  std::uintmax_t max_size = 0;
  UniqueFd fd;
  std::uintmax_t size = 0;
};

struct Logger {
  Level threshold = Level::Info;
  bool to_stdout = true;
  LogFile file;
};

struct Global {
  std::shared_mutex mutex;  // guards current; held only to swap or copy it
  std::shared_ptr<Logger> current;
  std::atomic<std::uint8_t> threshold{0};  // 0: not installed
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

std::string describe(const std::error_code& ec) {
  return describe(ec.value());
}

struct WriteOutcome {
  std::size_t written = 0;
  int error = 0;
};

// All of data, resuming after partial writes and interrupted calls.
WriteOutcome write_all(int fd, std::string_view data) {
  WriteOutcome outcome;
  while (outcome.written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + outcome.written, data.size() - outcome.written);
    if (n > 0) {
      outcome.written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      outcome.error = n < 0 ? errno : EIO;
      break;
    }
  }
  return outcome;
}

// Appends, creating the file read-write for everyone before the umask.
int open_file(LogFile& file, bool truncate) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = ::open(file.path.c_str(), flags, 0666);
  if (fd < 0) {
    return errno;
  }
  file.fd.reset(fd);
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

// The lines of one batch: each is its head (stamp, target, level and the
// batch's message prefix), its message and a line feed, written from where
// they are with writev. `ends` holds where each line ends in the batch.
struct Lines {
  std::string heads;
  std::vector<std::size_t> head_ends;
  std::span<const std::string_view> messages;
  std::vector<std::size_t> ends;

  [[nodiscard]] std::size_t count() const { return messages.size(); }
  [[nodiscard]] std::size_t begin_of(std::size_t index) const {
    return index == 0 ? 0 : ends[index - 1];
  }
  [[nodiscard]] std::size_t size_of(std::size_t index) const {
    return ends[index] - begin_of(index);
  }
  [[nodiscard]] std::string_view head(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : head_ends[index - 1];
    return std::string_view(heads).substr(begin, head_ends[index] - begin);
  }
  [[nodiscard]] std::string line(std::size_t index) const {
    std::string text(head(index));
    text.append(messages[index]).push_back('\n');
    return text;
  }
  // The line holding the byte at `offset` from the start of line `first`.
  [[nodiscard]] std::size_t line_at(std::size_t first, std::size_t offset) const {
    std::size_t index = first;
    while (ends[index] <= begin_of(first) + offset) ++index;
    return index;
  }
};

constexpr std::size_t kLinesPerCall = IOV_MAX / 3;

// Lines first..last-1, resuming after partial writes and interrupted calls.
WriteOutcome write_lines(int fd, const Lines& lines, std::size_t first, std::size_t last) {
  static constexpr char kFeed = '\n';
  WriteOutcome outcome;
  std::vector<iovec> pieces;
  for (std::size_t from = first; from < last;) {
    const std::size_t to = std::min(last, from + kLinesPerCall);
    pieces.clear();
    for (std::size_t i = from; i < to; ++i) {
      const std::string_view head = lines.head(i);
      const std::string_view message = lines.messages[i];
      pieces.push_back({const_cast<char*>(head.data()), head.size()});
      if (!message.empty()) pieces.push_back({const_cast<char*>(message.data()), message.size()});
      pieces.push_back({const_cast<char*>(&kFeed), 1});
    }
    std::size_t at = 0;
    while (at < pieces.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - at, IOV_MAX));
      const ssize_t n = ::writev(fd, pieces.data() + at, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        outcome.error = n < 0 ? errno : EIO;
        return outcome;
      }
      outcome.written += static_cast<std::size_t>(n);
      auto left = static_cast<std::size_t>(n);
      while (at < pieces.size() && left >= pieces[at].iov_len) left -= pieces[at++].iov_len;
      if (left > 0) {
        pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + left;
        pieces[at].iov_len -= left;
      }
    }
    from = to;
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
std::vector<LineFailure> write_file(LogFile& file, const Lines& lines) {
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
    const WriteOutcome outcome = write_lines(file.fd.get(), lines, first, last);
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

// Every line together, unless one fails: that one is reported, and the next
// carries on.
std::vector<LineFailure> write_stdout(const Lines& lines) {
  std::vector<LineFailure> failures;
  const std::lock_guard lock(global().stdout_mutex);
  std::size_t first = 0;
  while (first < lines.count()) {
    const WriteOutcome outcome = write_lines(STDOUT_FILENO, lines, first, lines.count());
    if (outcome.error == 0) break;
    const std::size_t failed = lines.line_at(first, outcome.written);
    failures.push_back({failed, outcome.error});
    first = failed + 1;
  }
  return failures;
}

void report_failure(std::string_view target, int err, std::string_view line) {
  const std::string report =
      fmt::format("failed to write log record to {}: {}: {}", target, describe(err), line);
  const std::lock_guard lock(global().stderr_mutex);
  // Nowhere is left to tell if this fails too.
  (void)write_all(STDERR_FILENO, report);
}

// "[YYYY-MM-DD][HH:MM:SS]" in UTC, formatted again only when the second changes.
class Stamp {
 public:
  std::string_view now() {
    const std::time_t second =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (second != second_ || text_.empty()) {
      std::tm utc{};
      gmtime_r(&second, &utc);
      text_ = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", utc.tm_year + 1900,
                          utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
      second_ = second;
    }
    return text_;
  }

 private:
  std::time_t second_ = 0;
  std::string text_;
};

Lines format_lines(Level level, std::string_view target, std::string_view prefix,
                   std::span<const std::string_view> messages) {
  const std::string head = fmt::format("[{}][{}] {}", target, level_name(level), prefix);
  Lines lines;
  lines.messages = messages;
  lines.heads.reserve(messages.size() * (kStampShape.size() + head.size()));
  lines.head_ends.reserve(messages.size());
  lines.ends.reserve(messages.size());
  Stamp stamp;
  std::size_t end = 0;
  for (const std::string_view message : messages) {
    lines.heads.append(stamp.now()).append(head);
    const std::size_t head_size =
        lines.heads.size() - (lines.head_ends.empty() ? 0 : lines.head_ends.back());
    lines.head_ends.push_back(lines.heads.size());
    end += head_size + message.size() + 1;
    lines.ends.push_back(end);
  }
  return lines;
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
  logger->to_stdout = settings.to_stdout;
  logger->file.path = settings.file;
  logger->file.max_size = settings.max_file_size;

  const std::filesystem::path folder = settings.file.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return fail(fmt::format("failed to create log folder {}: {}", folder.string(), describe(ec)));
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
  if (messages.empty() || !enabled(level)) {
    return;
  }
  const std::shared_ptr<Logger> logger = current_logger();
  if (!logger || static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(logger->threshold)) {
    return;
  }
  const Lines lines = format_lines(level, target, prefix, messages);
  if (logger->to_stdout) {
    for (const LineFailure& failed : write_stdout(lines)) {
      report_failure("standard output", failed.error, lines.line(failed.index));
    }
  }
  for (const LineFailure& failed : write_file(logger->file, lines)) {
    report_failure(logger->file.path.string(), failed.error, lines.line(failed.index));
  }
}

}  // namespace runtime::log
