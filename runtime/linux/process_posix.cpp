// Child processes on Linux: posix_spawn with three pipes, and one I/O thread per
// child, a blocking task of the async runtime, that turns its output and its
// exit into one ordered event stream.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <vector>

#include "../src/event_queue.hpp"
#include "../src/line_splitter.hpp"
#include "../src/os_error.hpp"
#include "process_family.hpp"
#include "runtime/process.hpp"
#include "runtime/unique_fd.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace runtime::process {
namespace {

using Clock = std::chrono::steady_clock;
using platform::os_error;

// How long the output pipes may stay open after the process has exited, held by
// something it started outside its group, before the exit is reported anyway.
constexpr auto drain_after_exit = std::chrono::milliseconds(250);
// Without pidfds the I/O thread looks for the exit this often.
constexpr int exit_poll_ms = 50;
// A program started on its own is looked for this often, at first, until it is
// reaped; the wait doubles up to the longest.
constexpr auto reap_first = std::chrono::milliseconds(50);
constexpr auto reap_longest = std::chrono::milliseconds(1000);
// Reads of max_chunk bytes taken together before their chunks are handed over, and
// the output pipes' capacity that lets a flood fill them.
constexpr int reads_per_batch = 16;
constexpr int output_pipe_size = 1024 * 1024;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Moves a descriptor above the standard three, so that the child's dup2 calls
// cannot overwrite one source with another.
Result<void> lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return fail("failed to create a pipe: " + os_error(errno));
  fd.reset(lifted);
  return {};
}

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0)
    return fail("failed to create a pipe: " + os_error(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto r = lift_above_stdio(pipe.read); !r) return r.error();
  if (auto r = lift_above_stdio(pipe.write); !r) return r.error();
  return pipe;
}

Result<void> set_nonblocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("failed to configure a pipe: " + os_error(errno));
  }
  return {};
}

// Wakes the I/O thread's poll.
void poke(int wake) {
  const std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong here.
  (void)!::write(wake, &one, sizeof one);
}

// The events of one child, and the eventfd its I/O thread polls. The queue's
// consumer wakes the thread too, so the queue keeps the eventfd open.
struct Channel {
  std::shared_ptr<UniqueFd> wake;
  std::shared_ptr<EventQueue> queue;

  explicit Channel(UniqueFd wake_fd)
      : wake(std::make_shared<UniqueFd>(std::move(wake_fd))),
        queue(std::make_shared<EventQueue>([fd = wake] { poke(fd->get()); })) {}
};

}  // namespace

// ---------------------------------------------------------------------------
// The process handle.

struct Child::State {
  pid_t pid = 0;
  bool own_group = true;
  // Held across the "reaped?" test and kill(2); the I/O thread reaps under it, so
  // a pid is never signalled after it could have been handed to another process.
  std::mutex mutex;
  bool reaped = false;
  UniqueFd stdin_pipe;  // touched only through the handle
  // Read ends of stdout and stderr, read by the I/O thread.
  UniqueFd out;
  UniqueFd err;
};

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) state_->stdin_pipe.reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (state_) state_->stdin_pipe.reset();
}

std::uint32_t Child::pid() const {
  return state_ ? static_cast<std::uint32_t>(state_->pid) : 0;
}

namespace {

// Sends SIGKILL where it can only reach what this child started; returns an errno.
//
// Until the leader is reaped its pid is ours, even as a zombie, and the kernel does
// not hand out a number still in use as a process group id, so both the pid and the
// group are safe to signal. The I/O thread kills the group before it reaps the
// leader, so after the reap nothing of the group is left and nothing is sent: the
// pid, and a group of that number, may belong to someone else by then. What left
// the group (a session of its own, a double fork) is the family's to end, which
// after the reap reaches only the orphans that came back to us.
int send_kill_locked(const Child::State& state) {
  int err = 0;
  if (!state.reaped) {
    if (state.own_group && ::kill(-state.pid, SIGKILL) != 0 && errno != ESRCH) err = errno;
    // Without a group, or the leader moved to another one: it is still ours to signal.
    if (err == 0 && ::kill(state.pid, SIGKILL) != 0) err = errno;
  }
  family::end(state.pid);
  return err;
}

}  // namespace

Result<void> kill(Child&& child) {
  const std::shared_ptr<Child::State> state = std::move(child.state_);
  if (!state) return fail("failed to kill process: the handle was already released");
  int err = 0;
  {
    const std::lock_guard lock(state->mutex);
    err = send_kill_locked(*state);
  }
  state->stdin_pipe.reset();
  if (err != 0) {
    return fail(fmt::format("failed to kill process {}: {}", state->pid, os_error(err)));
  }
  return {};
}

namespace {

// ---------------------------------------------------------------------------
// The I/O thread.

class IoLoop {
 public:
  IoLoop(std::shared_ptr<Child::State> state, std::shared_ptr<Channel> channel, UniqueFd pidfd)
      : state_(std::move(state)), channel_(std::move(channel)), pidfd_(std::move(pidfd)) {
    outputs_[0].fd = state_->out.get();
    outputs_[1].fd = state_->err.get();
    outputs_[1].is_stderr = true;
  }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;
  IoLoop(IoLoop&&) = delete;
  IoLoop& operator=(IoLoop&&) = delete;
  ~IoLoop() = default;

  // Until the child's exit is reported, or until the stop is requested: then the
  // stream ends without it, and the child is left as it is.
  void run(const std::stop_token& stop);

 private:
  struct Output {
    int fd = -1;
    bool is_stderr = false;
    bool open = true;
    std::size_t owed = 0;  // bytes in the pipe when the process exited
    LineSplitter lines;
  };

  // Every chunk cut so far, as one run.
  void hand_over(Output& output) {
    OutputRun run;
    run.is_stderr = output.is_stderr;
    output.lines.take_into(run);
    channel_->queue->push(std::move(run));
  }

  void flush(Output& output) {
    output.lines.finish();
    hand_over(output);
  }

  // Hands over the chunks already cut while the consumer has room; true if
  // room is left. A run holds at most what one read_some() added.
  bool pump() {
    for (Output& output : outputs_) {
      if (!output.lines.has_chunk()) continue;
      if (!channel_->queue->has_room()) return false;
      hand_over(output);
    }
    return channel_->queue->has_room();
  }

  // True when the read filled the buffer: more may be waiting.
  bool read_once(Output& output) {
    const ssize_t n = ::read(output.fd, buffer_.data(), buffer_.size());
    if (n > 0) {
      const auto count = static_cast<std::size_t>(n);
      output.lines.feed(std::string_view(buffer_.data(), count));
      output.owed -= std::min(output.owed, count);
      return count == buffer_.size();
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    const int err = errno;
    output.open = false;
    output.owed = 0;
    flush(output);
    if (n < 0) {
      channel_->queue->push(Failure{fmt::format(
          "failed to read {}: {}", output.is_stderr ? "stderr" : "stdout", os_error(err))});
    }
    return false;
  }

  // What a flood has written so far, up to reads_per_batch reads, goes to the
  // consumer as one batch: one hand-off instead of one per read.
  void read_some(Output& output) {
    for (int i = 0; i < reads_per_batch && read_once(output); ++i) {
    }
  }

  int wait_child(siginfo_t& info, int options) const {
    int rc = 0;
    do {
      rc = pidfd_ ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, options)
                  : ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, options);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  }

  // Reaps the child if it has exited. nullopt: not yet.
  Result<std::optional<Terminated>> reap() {
    const std::lock_guard lock(state_->mutex);
    siginfo_t info{};
    int err = wait_child(info, WEXITED | WNOHANG | WNOWAIT);
    if (err == 0 && info.si_pid != 0) {
      // The leader is a zombie, which keeps its group's number from being handed
      // out again: whatever it started, in the group or out of it, ends with it now.
      if (state_->own_group) (void)::kill(-state_->pid, SIGKILL);
      family::end(state_->pid);
      err = wait_child(info, WEXITED | WNOHANG);
    }
    if (err != 0) {
      // Someone else reaped it: the pid is no longer ours to signal.
      if (err == ECHILD) {
        state_->reaped = true;
        family::forget(state_->pid);
      }
      return fail("waiting for the process failed: " + os_error(err));
    }
    if (info.si_pid == 0) return std::optional<Terminated>();
    state_->reaped = true;
    family::forget(state_->pid);
    Terminated terminated;
    if (info.si_code == CLD_EXITED) {
      terminated.code = info.si_status;
    } else {
      terminated.signal = info.si_status;
    }
    return std::optional<Terminated>(terminated);
  }

  void clear_wake() const {
    std::uint64_t count = 0;
    (void)!::read(channel_->wake->get(), &count, sizeof count);
  }

  // Waiting itself failed: report it and end without a termination.
  void end_with_failure(const std::string& message) {
    for (Output& output : outputs_) flush(output);
    channel_->queue->push(Failure{message});
    channel_->queue->finish();
  }

  std::shared_ptr<Child::State> state_;
  std::shared_ptr<Channel> channel_;
  UniqueFd pidfd_;
  std::array<Output, 2> outputs_;
  std::array<char, max_chunk> buffer_{};
};

void IoLoop::run(const std::stop_token& stop) {
  const std::stop_callback wake(stop, [this] { poke(channel_->wake->get()); });
  std::optional<Terminated> terminated;
  Clock::time_point deadline;
  for (;;) {
    if (stop.stop_requested()) {
      for (Output& output : outputs_) flush(output);
      channel_->queue->finish();
      return;
    }
    const bool room = pump();
    if (terminated) {
      const bool eof = !outputs_[0].open && !outputs_[1].open;
      const bool owed = outputs_[0].owed + outputs_[1].owed > 0;
      if (eof || (!owed && Clock::now() >= deadline)) break;
    }

    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    fds[count++] = pollfd{channel_->wake->get(), POLLIN, 0};
    const std::size_t pid_slot = count;
    if (!terminated && pidfd_) fds[count++] = pollfd{pidfd_.get(), POLLIN, 0};
    std::array<std::size_t, 2> slots{SIZE_MAX, SIZE_MAX};
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (outputs_[i].open && room && !outputs_[i].lines.has_chunk()) {
        slots[i] = count;
        fds[count++] = pollfd{outputs_[i].fd, POLLIN, 0};
      }
    }
    int timeout = -1;
    if (terminated && outputs_[0].owed + outputs_[1].owed == 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    } else if (!terminated && !pidfd_) {
      timeout = exit_poll_ms;
    }

    if (::poll(fds.data(), count, timeout) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Without poll the exit cannot be awaited; reap it blocking so no zombie is left.
      if (!terminated) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        (void)reap();
      }
      end_with_failure("waiting for the process failed: " + os_error(err));
      return;
    }
    if (fds[0].revents != 0) clear_wake();

    // Without a pidfd, reap() itself finds out whether the child has exited.
    const bool exit_ready = !terminated && (!pidfd_ || fds[pid_slot].revents != 0);
    if (exit_ready) {
      auto reaped = reap();
      if (!reaped) {
        end_with_failure(reaped.error().message);
        return;
      }
      if (*reaped) {
        terminated = **reaped;
        deadline = Clock::now() + drain_after_exit;
        // Everything the child itself wrote is in the pipes now; that much is
        // delivered however long it takes, only the rest is bounded by the deadline.
        for (Output& output : outputs_) {
          int queued = 0;
          if (output.open && ::ioctl(output.fd, FIONREAD, &queued) == 0 && queued > 0) {
            output.owed = static_cast<std::size_t>(queued);
          }
        }
      }
    }

    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (slots[i] != SIZE_MAX && fds[slots[i]].revents != 0) read_some(outputs_[i]);
    }
  }

  // What a survivor writes from here on is discarded: nothing reads the pipes any more.
  for (Output& output : outputs_) flush(output);
  channel_->queue->push(*terminated);
  channel_->queue->finish();
}

// ---------------------------------------------------------------------------
// Spawning.

// A posix_spawn settings object, destroyed when it was made.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : ok_(Init(&object_) == 0) {}
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  SpawnObject(SpawnObject&&) = delete;
  SpawnObject& operator=(SpawnObject&&) = delete;
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  T* get() { return &object_; }

 private:
  T object_{};
  bool ok_ = false;
};
using FileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  for (const auto& [name, value] : overrides) {
    const std::string prefix = name + "=";
    auto found = std::find_if(env.begin(), env.end(),
                              [&](const std::string& e) { return e.starts_with(prefix); });
    if (found != env.end()) {
      *found = prefix + value;
    } else {
      env.push_back(prefix + value);
    }
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// The first failure among calls that return an error number.
Result<void> check(std::initializer_list<int> codes, const char* what) {
  for (const int rc : codes) {
    if (rc != 0) return fail(fmt::format("failed to prepare the {}: {}", what, os_error(rc)));
  }
  return {};
}

// The program ignores SIGPIPE, and ignored signals survive exec: the child starts
// with every disposition at its default and nothing blocked. The set is filled by
// hand because sigfillset leaves out glibc's two internal signals, which its
// posix_spawn would otherwise leave ignored in the child. `extra` adds flags.
Result<void> set_child_signals(posix_spawnattr_t* attr, short extra) {
  sigset_t all;
  sigset_t none;
  std::memset(&all, 0xFF, sizeof all);
  sigemptyset(&none);
  const short flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra);
  return check(
      {::posix_spawnattr_setflags(attr, flags), ::posix_spawnattr_setsigdefault(attr, &all),
       ::posix_spawnattr_setsigmask(attr, &none)},
      "spawn attributes");
}

// Starts the command's program with its arguments and environment. glibc runs
// the child with CLONE_VFORK and returns exec's errno here, so a missing or
// non-executable program fails now rather than as an exit code.
Result<pid_t> start_program(const Command& command, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr) {
  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program.string());
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env = child_environment(command.env);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = 0;
  const std::string& program = args.front();
  const int rc =
      program.find('/') == std::string::npos
          ? ::posix_spawnp(&pid, program.c_str(), actions, attr, argv.data(), envp.data())
          : ::posix_spawn(&pid, program.c_str(), actions, attr, argv.data(), envp.data());
  if (rc != 0) return fail(os_error(rc));
  return pid;
}

// What every child gets, after its standard streams: no other descriptor of
// ours, its working folder, default signals and, when asked, a group of its own.
Result<void> set_up_child(const Command& command, FileActions& actions, SpawnAttr& attr) {
  // Nothing else of ours reaches the child, whether or not it was opened
  // close-on-exec (a library's descriptor, one another thread opens meanwhile).
  if (auto r = check({::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)},
                     "descriptors");
      !r) {
    return r.error();
  }
  if (!command.cwd.empty()) {
    if (auto r = check({::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd.c_str())},
                       "working directory");
        !r) {
      return r.error();
    }
  }

  const short group = command.own_process_group ? POSIX_SPAWN_SETPGROUP : 0;
  if (auto r = set_child_signals(attr.get(), group); !r) return r.error();
  if (auto r = check({::posix_spawnattr_setpgroup(attr.get(), 0)}, "spawn attributes"); !r) {
    return r.error();
  }
  return {};
}

Result<pid_t> spawn_process(const Command& command, const Pipe& in, const Pipe& out,
                            const Pipe& err) {
  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail("failed to prepare the spawn: out of memory");
  if (auto r =
          check({::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO),
                 ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO),
                 ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO)},
                "standard streams");
      !r) {
    return r.error();
  }
  if (auto r = set_up_child(command, actions, attr); !r) return r.error();
  return start_program(command, actions.get(), attr.get());
}

// A child whose I/O thread could not be started: take it down again.
void abandon_child(const Child::State& state) {
  ::kill(state.own_group ? -state.pid : state.pid, SIGKILL);
  family::end(state.pid);
  while (::waitpid(state.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  family::forget(state.pid);
}

}  // namespace

Result<Spawned> spawn(AsyncRuntime& runtime, const Command& command) {
  auto in = make_pipe();
  if (!in) return in.error();
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();
  if (auto r = set_nonblocking(out->read); !r) return r.error();
  if (auto r = set_nonblocking(err->read); !r) return r.error();
  // Larger pipes only save wake-ups; the system's limit may refuse them.
  (void)::fcntl(out->read.get(), F_SETPIPE_SZ, output_pipe_size);
  (void)::fcntl(err->read.get(), F_SETPIPE_SZ, output_pipe_size);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("failed to create an eventfd: " + os_error(errno));

  family::watch_orphans(runtime);
  Result<pid_t> pid = [&]() -> Result<pid_t> {
    family::Spawning spawning;
    auto spawned = spawn_process(command, *in, *out, *err);
    if (spawned) spawning.add_child(*spawned);
    return spawned;
  }();
  if (!pid) return pid.error();
  in->read.reset();
  out->write.reset();
  err->write.reset();

  auto state = std::make_shared<Child::State>();
  state->pid = *pid;
  state->own_group = command.own_process_group;
  state->stdin_pipe = std::move(in->write);
  state->out = std::move(out->read);
  state->err = std::move(err->read);
  auto channel = std::make_shared<Channel>(std::move(wake));

  // pidfds are close-on-exec by definition.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  auto loop = std::make_shared<IoLoop>(state, channel, std::move(pidfd));
  if (auto started =
          runtime.spawn_blocking([loop](const std::stop_token& stop) { loop->run(stop); });
      !started) {
    abandon_child(*state);
    return fail(fmt::format("failed to start the i/o thread: {}", started.error().message));
  }

  return Spawned{Child(std::move(state)),
                 EventStream(std::make_shared<EventStream::Shared>(channel->queue, runtime))};
}

namespace {

Result<pid_t> spawn_on_its_own(const Command& command) {
  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail("failed to prepare the spawn: out of memory");
  if (auto r = check({::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                                         O_RDONLY, 0),
                      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)},
                     "descriptors");
      !r) {
    return r.error();
  }
  if (!command.cwd.empty()) {
    if (auto r = check({::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd.c_str())},
                       "working directory");
        !r) {
      return r.error();
    }
  }
  if (auto r = set_child_signals(attr.get(), POSIX_SPAWN_SETSID); !r) return r.error();

  return start_program(command, actions.get(), attr.get());
}

// Looks for the child's end on the runtime's timer, less often the longer it
// lives. A runtime shut down first leaves it to be reaped with this process.
void reap_later(AsyncRuntime& runtime, pid_t pid, std::chrono::milliseconds wait) {
  runtime.after(wait, [&runtime, pid, wait] {
    int rc = 0;
    do {
      rc = ::waitpid(pid, nullptr, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return reap_later(runtime, pid, std::min(wait * 2, reap_longest));
    family::forget(pid);
  });
}

}  // namespace

Result<std::uint32_t> spawn_detached(AsyncRuntime& runtime, const Command& command) {
  family::watch_orphans(runtime);
  Result<pid_t> pid = [&]() -> Result<pid_t> {
    family::Spawning spawning;
    auto spawned = spawn_on_its_own(command);
    if (spawned) spawning.add_detached(*spawned);
    return spawned;
  }();
  if (!pid) return pid.error();
  reap_later(runtime, *pid, reap_first);
  return static_cast<std::uint32_t>(*pid);
}

Result<int> run_and_wait(const Command& command) {
  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail("failed to prepare the spawn: out of memory");
  if (auto r = set_up_child(command, actions, attr); !r) return r.error();
  auto pid = start_program(command, actions.get(), attr.get());
  if (!pid) return fail(command.program.string() + ": " + pid.error().message);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("waiting failed: " + os_error(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace runtime::process
