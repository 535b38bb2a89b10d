// The backend supervisor beside bare POSIX, measured in one run:
//
//   1. standard-error floods through the process facility and the watcher, which
//      logs every chunk (to a file capped like the program's, not to a terminal),
//      beside a plain read loop on the same child's pipe;
//   2. the time from starting a backend to knowing its port, through
//      backend::start on a headless application, beside posix_spawn, a read of
//      the ready line and sscanf, with the same executable in both.
//
//   velmor_backend_bench [--mb N] [--line BYTES] [--flood-runs N] [--runs N]
//
// The benchmark is its own flood child (--flood-child): it announces itself with
// a ready line, waits for its standard input to end, then writes, so that its
// start-up stays out of the throughput figures.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "backend/command.hpp"
#include "backend/events.hpp"
#include "backend/state.hpp"
#include "runtime/app.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"
#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

// Measures a backend supervisor against plain POSIX calls and prints two tables, one of flood
// throughput and one of launch latency. A launch is described once as a process Command; the
// supervised path hands it to the runtime, while the reference path turns it into raw argument and
// environment arrays for posix_spawn. Each timing function returns a duration or an error, and the
// first error ends the run with exit status 1, whereas a missed target is only printed. Supervised
// runs share one application and its BackendState, so each waits for its watchers to let go of the
// application before the next begins.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

namespace fs = std::filesystem;
namespace backend = app_lib::backend;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using runtime::fail;
using runtime::Result;
using runtime::UniqueFd;
using namespace std::chrono_literals;

constexpr std::string_view kFloodChild = "--flood-child";
// The trailing line feed matters: read_line returns only once it has seen one. The port is a
// placeholder value that nothing here connects to.
constexpr std::string_view kFloodReady = "MIREVALDEN_BACKEND_READY {\"port\": 1}\n";
// Upper bound for one write of the flood child; flood_child trims it to a whole number of lines.
constexpr std::size_t kWriteBlock = std::size_t{1} << 20;
constexpr std::size_t kReadBlock = runtime::process::max_chunk;  // as the facility reads
constexpr std::uintmax_t kProgramLogCap = 40000;                 // the program's own log limit
constexpr double kMegabyte = 1e6;
// A lower bound only, since a sleep may last longer. PollStats measures the gap that really
// occurred.
constexpr auto kPollStep = 20us;
// Limits every poll_until call. In flood_watched it covers the whole flood, so a volume that takes
// the watcher longer than a minute is reported as a failure.
constexpr auto kDeadline = 60s;

// Announces a port nobody connects to, then waits like a backend for its parent.
constexpr std::string_view kShellBackend =
    "#!/bin/sh\n"
    "echo 'MIREVALDEN_BACKEND_READY {\"port\": 43210}'\n"
    "read -r _ || true\n";

struct Options {
  // Decimal megabytes: --mb 100 gives 100,000,000 bytes, the same unit the rates are printed in.
  std::size_t flood_bytes = 100'000'000;
  std::size_t line_length = 100;  // line feed included
  int flood_runs = 3;
  int port_runs = 30;
};

// Accepts plain decimal digits only. from_chars takes no leading blank or plus sign, a number too
// large for size_t sets ec, and the end check turns down trailing text such as "12x".
std::optional<std::size_t> parse_size(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads the arguments as name and value pairs. Zero is refused for every option; among other
// things, spread needs at least one measured value to work on.
std::optional<Options> parse_options(std::span<const std::string_view> args) {
  Options options;
  // Stops before a last name that has no value; the parity check after the loop then refuses the
  // whole command line.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::optional<std::size_t> value = parse_size(args[i + 1]);
    if (!value || *value == 0) return std::nullopt;
    if (args[i] == "--mb") {
      options.flood_bytes = *value * 1'000'000;
    } else if (args[i] == "--line" && *value >= 2) {
      options.line_length = *value;
    } else if (args[i] == "--flood-runs") {
      options.flood_runs = static_cast<int>(*value);
    } else if (args[i] == "--runs") {
      options.port_runs = static_cast<int>(*value);
    } else {
      return std::nullopt;
    }
  }
  if (args.size() % 2 != 0) return std::nullopt;
  return options;
}

// Carries on after short writes and interrupted calls until everything is out. A write that
// returns zero counts as a failure, which keeps the loop from spinning. Empty data succeeds
// without a call.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The child side: `--flood-child BYTES LINE`, LINE 0 for no line feeds at all.
int flood_child(std::span<const std::string_view> args) {
  // The count of three includes the flag itself, which main leaves in args[0].
  const std::optional<std::size_t> bytes = args.size() == 3 ? parse_size(args[1]) : std::nullopt;
  const std::optional<std::size_t> line = args.size() == 3 ? parse_size(args[2]) : std::nullopt;
  if (!bytes || !line) return 2;
  // Rounded down to whole lines so that blocks written back to back keep every line the same
  // length. With lines of 100 bytes, 1048576 / 100 gives 10485 lines, a block of 1048500 bytes.
  std::string block(*line > 0 ? kWriteBlock / *line * *line : kWriteBlock, 'x');
  // Puts the feed on the last byte of each line, so for a length of 100 at indexes 99, 199 and so
  // on. A length of 0 never enters the loop, which also keeps the step from being zero.
  for (std::size_t at = *line; *line > 0 && at <= block.size(); at += *line) block[at - 1] = '\n';

  if (!write_all(STDOUT_FILENO, kFloodReady)) return 1;
  std::array<char, 64> sink{};
  // Input is thrown away; only its end matters, as the signal to begin. An interrupted read is
  // retried, and any other error also starts the flood.
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, sink.data(), sink.size());
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  for (std::size_t left = *bytes; left > 0;) {
    // The last block is cut so that exactly the requested count goes out, which the bare loops
    // check. For 100,000,000 bytes in blocks of 1,048,500 that is 95 full blocks and a final
    // 392,500 bytes.
    const std::size_t now = std::min(left, block.size());
    if (!write_all(STDERR_FILENO, std::string_view(block).substr(0, now))) return 1;
    left -= now;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The reference: posix_spawn with three pipes and plain reads.

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  // Close-on-exec keeps the child from inheriting the original descriptors. Otherwise it would
  // hold a write end of its own standard input and never see that input end.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail("pipe2 failed");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The program, arguments, folder and environment of one launch, ready for exec.
struct BareCommand {
  // argv and envp point into the characters of argv_text and env_text, so the two text vectors
  // must not change once the pointers are taken. Moving the whole struct keeps the pointers valid,
  // because a moved vector hands over its elements in place; a copy would still point into the
  // original.
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  fs::path cwd;
};

// Builds the null-terminated array that exec expects. The strings are taken by non-const reference
// because the array needs char*, and they must outlive the result.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// The same launch the facility would make: the inherited environment with the
// command's entries added or replaced.
BareCommand bare_command(const runtime::process::Command& command) {
  BareCommand bare;
  // Serves both as argv[0] and as the path that bare_spawn executes.
  bare.argv_text.push_back(command.program.string());
  bare.argv_text.insert(bare.argv_text.end(), command.args.begin(), command.args.end());
  for (char** entry = environ; *entry != nullptr; ++entry) bare.env_text.emplace_back(*entry);
  for (const auto& [name, value] : command.env) {
    // The equals sign is part of the prefix, so that a variable named PATH does not match an entry
    // such as PATHEXT=.
    const std::string prefix = name + "=";
    const auto found = std::find_if(bare.env_text.begin(), bare.env_text.end(),
                                    [&](const std::string& e) { return e.starts_with(prefix); });
    if (found != bare.env_text.end()) {
      *found = prefix + value;
    } else {
      bare.env_text.push_back(prefix + value);
    }
  }
  // Taken only after the last entry is in place: adding another could reallocate the vector, and
  // short strings keep their characters inside the string object itself.
  bare.argv = pointers(bare.argv_text);
  bare.envp = pointers(bare.env_text);
  bare.cwd = command.cwd;
  return bare;
}

// A child that is killed and reaped when it is dropped before it was waited for.
class BareChild {
 public:
  // Takes over the process and the parent's three pipe ends, which close with this object.
  BareChild(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
  // Zeroing the source's pid disarms its destructor. Without that, moving the child into a Result
  // would kill it as the temporary goes away.
  BareChild(BareChild&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)),
        in_(std::move(other.in_)),
        out_(std::move(other.out_)),
        err_(std::move(other.err_)) {}
  BareChild& operator=(BareChild&&) = delete;
  BareChild(const BareChild&) = delete;
  BareChild& operator=(const BareChild&) = delete;
  ~BareChild() {
    // A pid of 0 means moved from or already reaped. The check is essential, since kill with pid 0
    // would signal this process's own group.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  [[nodiscard]] int out() const { return out_.get(); }
  [[nodiscard]] int err() const { return err_.get(); }
  // End of input is the only message the parent sends: it starts the flood in a flood child and
  // ends the shell backend.
  void close_stdin() { in_.reset(); }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so the destructor neither signals nor waits on a pid that the
    // system may have given to another process.
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

// Starts the command with its three standard streams on fresh pipes and keeps the opposite ends.
// The ends given to the child are closed here when the local pipes go out of scope, and this is
// needed: while the parent still held a write end, its reads would never reach end of file.
Result<BareChild> bare_spawn(BareCommand& command) {
  Result<Pipe> in = make_pipe();
  Result<Pipe> out = make_pipe();
  Result<Pipe> err = make_pipe();
  if (!in || !out || !err) return fail("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptors made by dup2 do not carry close-on-exec, so just these three copies survive
  // into the new program.
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  // The child changes folder before it executes, so a relative program path would be looked up
  // from the new folder.
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than relying on errno, hence the message is
  // built from rc.
  const int rc = ::posix_spawn(&pid, command.argv.front(), &actions, nullptr, command.argv.data(),
                               command.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return fail(fmt::format("posix_spawn failed: {}", std::generic_category().message(rc)));
  return BareChild(pid, std::move(in->write), std::move(out->read), std::move(err->read));
}

// Everything up to and including the first line feed.
Result<std::string> read_line(int fd) {
  // May hold more than one line, because bytes that arrived in the same read as the feed are kept.
  // End of file or a read error before any feed is a failure.
  std::string text;
  std::array<char, 512> buffer{};
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the child ended before its ready line");
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

// Times a flood from the closing of the child's input until the child is reaped. Waiting for the
// ready line first keeps launch time out, and the buffer is allocated before the clock starts.
Result<Seconds> flood_bare(BareCommand& command, std::size_t bytes) {
  Result<BareChild> child = bare_spawn(command);
  if (!child) return child.error();
  if (Result<std::string> ready = read_line(child->out()); !ready) return ready.error();

  std::vector<char> buffer(kReadBlock);
  std::size_t total = 0;
  const Clock::time_point begin = Clock::now();
  child->close_stdin();
  for (;;) {
    const ssize_t n = ::read(child->err(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once the last write end is closed, which here means the child has exited.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  const int status = child->wait();
  const Seconds took = Clock::now() - begin;
  // Compares the byte count as well as the status, so a run that lost output is an error instead
  // of a good time.
  if (status != 0 || total != bytes) {
    return fail(fmt::format("the flood child exited with {} after {} bytes", status, total));
  }
  return took;
}

// A file capped like the program's log: deleted and started again when the
// next write would pass the cap.
class CappedFile {
 public:
  explicit CappedFile(fs::path path) : path_(std::move(path)) { open(); }

  bool write(std::string_view piece) {
    // With lines of 100 bytes, 400 of them fill the 40000 bytes exactly and the 401st starts a new
    // file. The test for a non-empty file lets a piece larger than the cap go alone into a fresh
    // file instead of replacing an empty one.
    if (size_ > 0 && size_ + piece.size() > kProgramLogCap) {
      ::unlink(path_.c_str());
      open();
    }
    size_ += piece.size();
    // A failed open shows up here as a negative descriptor and makes the write report false.
    return fd_.get() >= 0 && write_all(fd_.get(), piece);
  }

 private:
  void open() {
    // reset closes the previous descriptor, which until then keeps the unlinked file's storage
    // alive. Truncation clears whatever an earlier run left at the same path.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    size_ = 0;
  }

  fs::path path_;
  UniqueFd fd_;
  std::uintmax_t size_ = 0;
};

// The bare read loop that also writes each line (or each read's piece of a
// longer one) to a capped file with a call of its own.
Result<Seconds> flood_bare_written(BareCommand& command, std::size_t bytes, const fs::path& file) {
  Result<BareChild> child = bare_spawn(command);
  if (!child) return child.error();
  if (Result<std::string> ready = read_line(child->out()); !ready) return ready.error();

  CappedFile log(file);
  std::vector<char> buffer(kReadBlock);
  std::size_t total = 0;
  bool written = true;
  const Clock::time_point begin = Clock::now();
  child->close_stdin();
  for (;;) {
    const ssize_t n = ::read(child->err(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(buffer.data(), static_cast<std::size_t>(n));
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      // The feed belongs to the piece. A read that returns "xx\nxx" gives one write of three bytes
      // and one of two, and the rest of the second line follows with the next read.
      const std::size_t length = feed == std::string_view::npos ? rest.size() : feed + 1;
      // The write stands on the left of && so that it still happens after an earlier failure,
      // while the flag, once false, stays false.
      written = log.write(rest.substr(0, length)) && written;
      rest.remove_prefix(length);
    }
    total += static_cast<std::size_t>(n);
  }
  const int status = child->wait();
  const Seconds took = Clock::now() - begin;
  if (status != 0 || total != bytes || !written) {
    return fail(fmt::format("the flood child exited with {} after {} bytes", status, total));
  }
  return took;
}

// Times pipe creation, spawn, program start-up, reading and parsing together. The clock stops
// before the shutdown, which is not part of the figure.
Result<Seconds> port_bare(BareCommand& command) {
  const Clock::time_point begin = Clock::now();
  Result<BareChild> child = bare_spawn(command);
  if (!child) return child.error();
  Result<std::string> line = read_line(child->out());
  if (!line) return line.error();
  int port = 0;
  // Returns 1 as soon as the number is converted; the closing brace after it does not affect the
  // count.
  const int parsed = std::sscanf(line->c_str(), "MIREVALDEN_BACKEND_READY {\"port\": %d}", &port);
  const Seconds took = Clock::now() - begin;
  if (parsed != 1 || port <= 0) return fail("no port in the ready line: " + *line);
  child->close_stdin();  // a backend ends with its standard input
  // Waits so that one backend's shutdown does not overlap the next measured launch. Its exit
  // status is not looked at.
  child->wait();
  return took;
}

// ---------------------------------------------------------------------------
// The supervisor's path: a headless application with a temporary bundle.

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmor-backend-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string. On failure path_
    // stays empty, which prepare turns into an error and the destructor takes as nothing to
    // remove.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Summed over many waits; waited divided by polls gives the real interval between two looks at the
// state.
struct PollStats {
  std::uint64_t polls = 0;
  Clock::duration waited{};
};

// The supervisor's state offers no wait, so its readers poll.
bool poll_until(const std::function<bool()>& condition, PollStats* stats = nullptr) {
  // The condition is tested once before the first sleep, so one that already holds costs no sleep
  // and counts no poll. The result is false only when the deadline passes first.
  const Clock::time_point begin = Clock::now();
  bool held = condition();
  while (!held && Clock::now() - begin < kDeadline) {
    std::this_thread::sleep_for(kPollStep);
    held = condition();
    if (stats != nullptr) ++stats->polls;
  }
  if (stats != nullptr) stats->waited += Clock::now() - begin;
  return held;
}

struct Bench {
  // Declared first and therefore destroyed last: the bundle and the logs outlive the application
  // and its handle.
  TempDir dir;
  fs::path program;  // the backend slot of the bundle's resources
  fs::path self;
  std::optional<runtime::App> owner;
  std::optional<runtime::AppHandle> app;
};

Result<void> prepare(Bench& bench) {
  if (bench.dir.path().empty()) return fail("mkdtemp failed");
  std::error_code ec;
  // Gives the absolute path of the running executable, which flood_table launches again as the
  // flood child.
  bench.self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find this executable: " + ec.message());
  const fs::path resources = bench.dir.path() / "Velmor Desktop.app" / "Contents" / "Resources";
  bench.program = resources / "binaries" / "velmor-backend" / "velmor-backend";
  fs::create_directories(bench.program.parent_path(), ec);
  if (ec) return fail("cannot make the bundle: " + ec.message());

  const fs::path logs = bench.dir.path() / "logs";
  // The log is installed before the application is built and has the same cap as CappedFile, so
  // both write paths of the flood start their file again at the same size.
  if (Result<void> installed = runtime::log::install({.threshold = runtime::log::Level::Info,
                                                      .to_stdout = false,
                                                      .file = logs / "velmor-desktop.log",
                                                      .max_file_size = kProgramLogCap});
      !installed) {
    return installed;
  }
  runtime::Paths paths;
  // Captures by value because the function is kept in paths and handed to the builder, while the
  // local variable ends with prepare.
  paths.resource_dir = [resources]() -> Result<fs::path> { return resources; };
  paths.log_dir = [logs]() -> Result<fs::path> { return logs; };
  runtime::Builder builder;
  builder.manage<backend::BackendState>();
  Result<runtime::App> app = builder.build_headless(runtime::Context{}, paths);
  if (!app) return app.error();
  // This copy and the one inside the App are the two that watchers_done expects. Storing a further
  // handle anywhere would make its wait run into the deadline.
  bench.app.emplace(app->handle());
  bench.owner.emplace(std::move(*app));
  return {};
}

// Every watcher holds a copy of the handle until its stream has ended.
bool watchers_done(const runtime::AppHandle& app) {
  // The App's copy and the bench's.
  return poll_until([&] { return app.inner().use_count() == 2; });
}

// Sends the flood through the process facility and the watcher. It launches the child directly
// instead of through backend::start, so it must itself set up the state that the watcher works
// with.
Result<Seconds> flood_watched(const runtime::AppHandle& app,
                              const runtime::process::Command& command) {
  auto& state = app.state<backend::BackendState>();
  // fetch_add returns the old value, so adding one gives the number now stored in the state; the
  // watcher is handed that same number.
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  // The state is shared by all runs. A port left from the previous run would end the wait below at
  // once, and an old error could pass for this run's exit.
  state.with_inner([](backend::BackendInner& inner) {
    inner.port.reset();
    inner.last_error.reset();
  });
  Result<runtime::process::Spawned> spawned = runtime::process::spawn(app.async(), command);
  if (!spawned) return spawned.error();
  // Held in an optional so that the child can be dropped at a chosen moment, after the clock has
  // started.
  std::optional<runtime::process::Child> child(std::move(spawned->child));
  backend::events::watch(app, generation, std::move(spawned->events));
  if (!poll_until([&] { return backend::backend_port(app).has_value(); })) {
    return fail("the flood child did not announce itself");
  }

  const Clock::time_point begin = Clock::now();
  child.reset();  // its standard input ends: the flood starts
  const bool done = watchers_done(app);
  const Seconds took = Clock::now() - begin;
  const std::optional<std::string> error = backend::backend_startup_error(app);
  // Success is read from an error text: nobody asked this child to stop, so even its exit with
  // code 0 is recorded as unexpected. Any other text, or none, fails the run.
  if (!done || !error || !error->starts_with("backend process exited unexpectedly with code 0")) {
    return fail("the flood did not end cleanly: " + error.value_or("no exit seen"));
  }
  return took;
}

Result<Seconds> port_supervised(const runtime::AppHandle& app, PollStats& stats) {
  const Clock::time_point begin = Clock::now();
  backend::start(app);
  // Also watches for a startup error, so that a failed launch ends the wait early instead of using
  // up the deadline. The return value can be ignored because the port is examined below.
  poll_until(
      [&] {
        return backend::backend_port(app).has_value() ||
               backend::backend_startup_error(app).has_value();
      },
      &stats);
  const Seconds took = Clock::now() - begin;
  // Copied before stop(), so that the result does not depend on what stopping does to the state.
  // Stopping and the watcher's end lie outside the measured time.
  const std::optional<std::uint16_t> port = backend::backend_port(app);
  app.state<backend::BackendState>().stop();
  if (!watchers_done(app)) return fail("the watcher did not finish");
  if (!port) return fail(backend::backend_startup_error(app).value_or("no port"));
  return took;
}

// ---------------------------------------------------------------------------
// Figures.

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

// Takes a copy because it sorts, and needs at least one value. For an even count the median is the
// mean of the middle two: with 30 runs, the values at indexes 14 and 15.
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

struct Pair {
  std::vector<double> subject;
  std::vector<double> reference;
};

// Runs both alternately, each first every other time; a warm-up pair goes
// unrecorded where runs are short enough for cold caches to show in the first.
Result<Pair> alternate(int runs, bool warm_up, const std::function<Result<Seconds>()>& subject,
                       const std::function<Result<Seconds>()>& reference) {
  Pair pair;
  // The warm-up is run -1. In C++ -1 % 2 is -1, not 0, so the warm-up starts with the reference
  // and run 0 with the subject.
  for (int i = warm_up ? -1 : 0; i < runs; ++i) {
    const bool subject_first = i % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      // True on the first turn when the subject leads and on the second when it does not, so each
      // run executes both exactly once.
      const bool is_subject = (turn == 0) == subject_first;
      Result<Seconds> took = is_subject ? subject() : reference();
      if (!took) return took.error();
      if (i >= 0) (is_subject ? pair.subject : pair.reference).push_back(took->count());
    }
  }
  return pair;
}

// Runs each path in turn, starting with a different one every run.
Result<std::vector<std::vector<double>>> rotate(
    int runs, const std::vector<std::function<Result<Seconds>()>>& paths) {
  std::vector<std::vector<double>> seconds(paths.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t turn = 0; turn < paths.size(); ++turn) {
      // With three paths, run 0 goes 0, 1, 2 and run 1 goes 1, 2, 0. Times are filed under the
      // path's index, so the result keeps the caller's order whatever the running order was.
      const std::size_t which = (static_cast<std::size_t>(i) + turn) % paths.size();
      Result<Seconds> took = paths[which]();
      if (!took) return took.error();
      seconds[which].push_back(took->count());
    }
  }
  return seconds;
}

std::string_view verdict(bool within) {
  return within ? "within target" : "over target";
}

Result<void> flood_table(const Bench& bench, const Options& options) {
  struct Case {
    std::string name;
    std::size_t line;
    double target;  // watcher / read loop, at least
  };
  // A line length of 0 tells the flood child to write no feeds. The targets compare medians: 0.25
  // asks the watcher for at least a quarter of the bare read rate.
  const std::vector<Case> cases{
      {fmt::format("lines of {} bytes", options.line_length), options.line_length, 0.25},
      {"no line feeds", 0, 0.8}};
  fmt::print("Standard-error flood: {} MB (10^6 bytes) per run, {} runs each, MB/s\n",
             static_cast<double>(options.flood_bytes) / kMegabyte, options.flood_runs);
  fmt::print("  watcher: the process facility and backend::events::watch, logging every chunk\n");
  fmt::print("  read:    a bare read loop on the child's pipe\n");
  fmt::print(
      "  write:   the same loop writing each line to a capped file with a call of its own\n");
  fmt::print("  {:<18} {:>22} {:>22} {:>22} {:>11} {:>11}  {}\n", "", "watcher", "read", "write",
             "w / read", "w / write", "target");
  const fs::path written = bench.dir.path() / "bare" / "flood.log";
  std::error_code ec;
  fs::create_directories(written.parent_path(), ec);
  if (ec) return fail("cannot make the reference's log folder: " + ec.message());
  for (const Case& c : cases) {
    runtime::process::Command command;
    command.program = bench.self;
    command.args = {std::string(kFloodChild), std::to_string(options.flood_bytes),
                    std::to_string(c.line)};
    // Must live as long as the rotation below, whose lambdas hold it by reference.
    BareCommand bare = bare_command(command);
    Result<std::vector<std::vector<double>>> seconds =
        rotate(options.flood_runs,
               {[&] { return flood_watched(*bench.app, command); },
                [&] { return flood_bare(bare, options.flood_bytes); },
                [&] { return flood_bare_written(bare, options.flood_bytes, written); }});
    if (!seconds) return seconds.error();
    // Rates from durations: the fastest run is the max.
    std::vector<Spread> rates;
    for (const std::vector<double>& runs : *seconds) {
      std::vector<double> mb(runs.size());
      std::transform(runs.begin(), runs.end(), mb.begin(), [&](double s) {
        // 100 MB in 0.05 s comes out as 2000 MB/s.
        return static_cast<double>(options.flood_bytes) / kMegabyte / s;
      });
      rates.push_back(spread(mb));
    }
    const auto cell = [](const Spread& r) {
      return fmt::format("{:.1f} [{:.1f}-{:.1f}]", r.median, r.min, r.max);
    };
    // The indexes follow the order of the paths given to rotate: watcher, read, write.
    const double to_read = rates[0].median / rates[1].median;
    fmt::print("  {:<18} {:>22} {:>22} {:>22} {:>11.3f} {:>11.3f}  >= {:.2f} x read, {}\n", c.name,
               cell(rates[0]), cell(rates[1]), cell(rates[2]), to_read,
               rates[0].median / rates[2].median, c.target, verdict(to_read >= c.target));
  }
  fmt::print("  median [min-max]; w / read = watcher / read loop (1 = as fast as a bare read)\n\n");
  return {};
}

Result<void> write_backend(const fs::path& to, const std::function<Result<void>()>& fill) {
  std::error_code ec;
  // The old file has to go first, since copy_file without options refuses an existing target. A
  // missing file is no error here.
  fs::remove(to, ec);
  if (Result<void> filled = fill(); !filled) return filled;
  // A newly written script has no execute permission, so it is set before any launch.
  fs::permissions(to, fs::perms::owner_all, ec);
  if (ec) return fail("cannot make the backend executable: " + ec.message());
  return {};
}

Result<void> port_table(const Bench& bench, const Options& options) {
  struct Case {
    std::string name;
    std::function<Result<void>()> install;
  };
  const std::vector<Case> cases{
      {"sh script",
       [&]() -> Result<void> {
         // The temporary stream closes at the end of this statement, so the script is complete and
         // no longer open for writing when it is executed.
         std::ofstream(bench.program, std::ios::binary) << kShellBackend;
         return {};
       }},
      {"stand-in backend",
       [&]() -> Result<void> {
         std::error_code ec;
         fs::copy_file(VELMOR_BACKEND_SCRIPT, bench.program, ec);
         if (ec) return fail("cannot copy the stand-in backend: " + ec.message());
         return {};
       }},
  };
  fmt::print("Spawn to port: {} runs each, milliseconds\n", options.port_runs);
  fmt::print("  {:<18} {:<26} {:>8} {:>8} {:>8}\n", "backend", "path", "median", "min", "max");
  // Shared by both cases, so the gap printed at the end is an average over all supervised
  // launches, warm-ups included.
  PollStats stats;
  for (const Case& c : cases) {
    if (Result<void> written = write_backend(bench.program, c.install); !written) return written;
    // The launch the supervisor makes, for the reference to repeat.
    Result<runtime::process::Command> command = backend::command::backend_command(*bench.app);
    if (!command) return command.error();
    BareCommand bare = bare_command(*command);
    Result<Pair> pair = alternate(
        options.port_runs, /*warm_up=*/true, [&] { return port_supervised(*bench.app, stats); },
        [&] { return port_bare(bare); });
    if (!pair) return pair.error();
    const Spread supervised = spread(pair->subject);
    const Spread reference = spread(pair->reference);
    const auto row = [](std::string_view name, std::string_view path, const Spread& s) {
      fmt::print("  {:<18} {:<26} {:>8.3f} {:>8.3f} {:>8.3f}\n", name, path, s.median * 1e3,
                 s.min * 1e3, s.max * 1e3);
    };
    row(c.name, "backend::start", supervised);
    row("", "posix_spawn + read + sscanf", reference);
    // Above 1 the supervisor takes longer than the bare launch.
    fmt::print("  {:<18} {:<26} {:>8.3f}\n", "", "ratio of medians",
               supervised.median / reference.median);
  }
  // At least 1 as the divisor covers the case where every port was already there at the first look
  // and no poll was counted.
  const double gap = std::chrono::duration<double, std::micro>(stats.waited).count() /
                     static_cast<double>(std::max<std::uint64_t>(stats.polls, 1));
  fmt::print("  the supervisor's port is polled, about every {:.0f} us; the reference blocks\n",
             gap);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Has to come before parse_options, which does not know this flag and would answer with the
  // usage text.
  if (!args.empty() && args.front() == kFloodChild) return flood_child(args);
  const std::optional<Options> options = parse_options(args);
  if (!options) {
    std::fputs("usage: velmor_backend_bench [--mb N] [--line BYTES] [--flood-runs N] [--runs N]\n",
               stderr);
    return 2;
  }
  // As in the program: a closed pipe is an error value, not a signal.
  (void)std::signal(SIGPIPE, SIG_IGN);

  // Lives until main returns, so the temporary folder is removed after a failed run as well.
  Bench bench;
  Result<void> ran = prepare(bench);
  if (ran) {
    fmt::print(
        "Backend supervisor beside bare POSIX ({} hardware threads; log: a file capped at "
        "{} bytes, no standard output)\n\n",
        std::thread::hardware_concurrency(), kProgramLogCap);
    // Each stage runs only if the one before succeeded; both tables dereference the application
    // handle that prepare sets.
    ran = flood_table(bench, *options);
  }
  if (ran) ran = port_table(bench, *options);
  if (!ran) {
    std::fputs(("velmor_backend_bench: " + ran.error().message + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}
