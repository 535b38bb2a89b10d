/*
 * Spawns real programs on Linux and checks what the process runtime reports about them and what it
 * leaves behind. A test builds a command, starts it on a runtime, and reads the event stream as
 * text entries such as "out:...", "err:...", "exit:3" or "signal:9", with an exit or signal entry
 * last. Separately it asks the kernel, through waitpid, kill and /proc, whether processes have
 * ended, been reaped or changed parent. Most tests share one runtime, and pids are read from the
 * child handle before that handle is moved into a kill or dropped. Tests that start long sleeps
 * kill leftovers themselves, so a failed expectation does not leave them running.
 */
#include "runtime/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_events.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::collect;
using test_support::ProcessEvents;
using test_support::read_file;
using test_support::TempDir;

namespace fs = std::filesystem;
namespace process = runtime::process;
using namespace std::chrono_literals;

// The script travels as one argument, so quoting inside it is a matter for the shell alone.
process::Command sh(std::string script) {
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// With WNOHANG the call returns 0 for a child still running and its pid for a zombie; ECHILD means
// there is no such child left to wait for. Asking has a side effect: a zombie is reaped by this
// very call, which answers false, and a second call would then answer true.
bool reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Gone: no such process, or only a zombie left for someone else to reap.
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the pid exists. An error other than ESRCH, such
  // as EPERM, still means a process is there, so the state is looked up below.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The process may vanish between the kill and the read; no line then counts as gone.
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is searched. In "42 (a) b) Z 1" the state letter Z is two characters after it.
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() &&
         (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

// Waits for a condition that must come true; the deadline only bounds a failure.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tried before the clock is looked at, so it is tested at least once, and again
  // after each sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The runtime whose blocking tasks are the children's I/O threads, for the
// whole test program; each test that needs its own makes one.
runtime::AsyncRuntime& pool() {
  // Built on first use and kept until the program exits, so children of different tests run on the
  // same runtime.
  static runtime::AsyncRuntime rt;
  return rt;
}

// Throws instead of returning an error, so that a test can use the result at once; GoogleTest
// reports the exception as a failure with its message. The shared runtime is used unless the
// caller passes its own.
process::Spawned must_spawn(const process::Command& command, runtime::AsyncRuntime& rt = pool()) {
  auto spawned = process::spawn(rt, command);
  if (!spawned) throw std::runtime_error("spawn failed: " + spawned.error().message);
  return std::move(spawned).value();
}

struct OrderCase {
  const char* name;
  const char* script;
  std::vector<std::string> expected;
};

class EventOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(EventOrder, ArrivesInOrderAndTheChildIsReaped) {
  auto spawned = must_spawn(sh(GetParam().script));
  // The pid is kept as a plain number because it is needed after the stream has ended.
  const auto pid = static_cast<pid_t>(spawned.child.pid());
  EXPECT_EQ(collect(spawned.events), GetParam().expected);
  // Asked once and without waiting, so the child must already be reaped by the time the stream
  // reports its end.
  EXPECT_TRUE(reaped(pid));
  // Asked again, the stream is still at its end.
  const auto again = test_support::next_items(spawned.events);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

// An entry is a line with its newline; a final part without one comes as it is, before the exit.
// In LinesWrittenInPieces "ab" is held back over the pause until "c\n" completes it, which gives
// "abc\n", then "d".
INSTANTIATE_TEST_SUITE_P(
    Process, EventOrder,
    testing::Values(OrderCase{"StdoutStderrExitCode",
                              "echo out; echo err >&2; exit 3",
                              {"out:out\n", "err:err\n", "exit:3"}},
                    OrderCase{"LinesAndFinalPart",
                              "printf 'one\\ntwo\\n\\nlast'",
                              {"out:one\n", "out:two\n", "out:\n", "out:last", "exit:0"}},
                    OrderCase{"LinesWrittenInPieces",
                              "printf 'ab'; sleep 0.05; printf 'c\\nd'; exit 0",
                              {"out:abc\n", "out:d", "exit:0"}},
                    OrderCase{
                        "SignalDeath", "echo before; kill -9 $$", {"out:before\n", "signal:9"}},
                    OrderCase{"NoOutput", "exit 0", {"exit:0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, EnvironmentIsInheritedWithOverridesInOrderAndCwdApplies) {
  TempDir dir;
  ::setenv("VELMOR_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("VELMOR_PROCESS_TEST_REPLACED", "inherited", 1);
  // The script prints the three variables and the working directory, then counts the entries for
  // the replaced name. A count of 1 shows that the override took the place of the inherited entry
  // and was not added beside it, which the shell's own lookup could hide.
  auto command =
      sh("printf '%s|%s|%s|%s\\n' \"$VELMOR_PROCESS_TEST_KEPT\" \"$VELMOR_PROCESS_TEST_REPLACED\" "
         "\"$VELMOR_PROCESS_TEST_ADDED\" \"$(pwd -P)\"; env | grep -c "
         "'^VELMOR_PROCESS_TEST_REPLACED='");
  // The same name appears twice on purpose: overrides apply in order, so "second" must win over
  // both "first" and "inherited".
  command.env = {{"VELMOR_PROCESS_TEST_REPLACED", "first"},
                 {"VELMOR_PROCESS_TEST_ADDED", "added"},
                 {"VELMOR_PROCESS_TEST_REPLACED", "second"}};
  command.cwd = dir.path();
  auto spawned = must_spawn(command);
  // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical
  // too.
  const std::vector<std::string> expected{
      "out:kept|second|added|" + fs::canonical(dir.path()).string() + "\n", "out:1\n", "exit:0"};
  EXPECT_EQ(collect(spawned.events), expected);
  ::unsetenv("VELMOR_PROCESS_TEST_KEPT");
  ::unsetenv("VELMOR_PROCESS_TEST_REPLACED");
}

TEST(Process, ChildStartsWithDefaultDispositionsAndNoBlockedSignals) {
  struct sigaction ignore {};
  struct sigaction previous {};
  // Ignored signals and the signal mask survive an exec, so a child would inherit both unless the
  // spawn resets them.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  process::Command command;
  command.program = "/bin/grep";
  // grep reads its own status, with no shell in between that could change the signal state before
  // it is shown.
  command.args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  // The result is not checked until the mask and the handler are restored, so a failed spawn
  // cannot leave them altered for later tests.
  auto spawned = process::spawn(pool(), command);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(spawned) << spawned.error().message;
  // Each value is a hexadecimal mask in which signal n is bit n - 1. A blocked signal 10 would
  // show as 200 and an ignored signal 13 as 1000, so all zeros means that neither setting came
  // through.
  const std::vector<std::string> expected{"out:SigBlk:\t0000000000000000\n",
                                          "out:SigIgn:\t0000000000000000\n", "exit:0"};
  EXPECT_EQ(collect(spawned->events), expected);
}

// One way for a program to be impossible to start: prepare puts the path into that state, and
// message is the exact error text expected.
struct FailureCase {
  const char* name;
  void (*prepare)(const fs::path& program);
  const char* message;
};

class SpawnFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SpawnFailure, IsReportedBySpawn) {
  TempDir dir;
  const fs::path program = dir.path() / "program";
  GetParam().prepare(program);
  process::Command command;
  command.program = program;
  auto spawned = process::spawn(pool(), command);
  // The failure must come back from the spawn itself, not as a child that starts and then exits
  // with an error code.
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Process, SpawnFailure,
                         testing::Values(FailureCase{"MissingFile", [](const fs::path&) {},
                                                     "no such file or directory (os error 2)"},
                                         FailureCase{"NoExecuteBit",
                                                     [](const fs::path& program) {
                                                       // The temporary stream is closed at the end of this
                                                       // statement, so the script is fully written before
                                                       // its permissions change.
                                                       std::ofstream(program)
                                                           << "#!/bin/sh\nexit 0\n";
                                                       // Replaces the whole mode with 0640, which has no
                                                       // execute bit for anyone.
                                                       fs::permissions(program,
                                                                       fs::perms::owner_read |
                                                                           fs::perms::owner_write |
                                                                           fs::perms::group_read);
                                                     },
                                                     "permission denied (os error 13)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Walks from lead byte to lead byte and checks that the right number of continuation bytes
// follows. For E2 82 AC the lead gives n = 3, both others match 10xxxxxx, and i moves to 3. It
// looks for characters cut in two and does not reject overlong forms.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    if (lead >= 0xF0) {
      n = 4;
    } else if (lead >= 0xE0) {
      n = 3;
    } else if (lead >= 0xC0) {
      n = 2;
    } else if (lead >= 0x80) {
      // A continuation byte where a character should start means the cut fell inside the previous
      // one.
      return false;
    }
    // The text ends before its last character does: with only E2 82 left, 0 + 3 is more than 2.
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

struct LongLineCase {
  const char* name;
  const char* straddling;  // placed so that it crosses the first chunk boundary
};

class LongLine : public testing::TestWithParam<LongLineCase> {};

TEST_P(LongLine, ComesInBoundedChunksCutOnCharacterBoundaries) {
  TempDir dir;
  // The filler stops one byte short of the limit, so the first byte of the next character would be
  // the last to fit and the rest would fall outside. A cut by size alone would split it.
  std::string line(process::max_chunk - 1, 'a');
  line += GetParam().straddling;
  // The repeated group is 1 + 2 + 3 + 4 = 10 bytes, with characters of every UTF-8 length, and is
  // added until the line reaches a million bytes. It has no newline, so the line has to be divided
  // by size.
  while (line.size() < std::size_t{1000} * 1000)
    line += "b\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // bé€😀
  const fs::path file = dir.path() / "line";
  std::ofstream(file, std::ios::binary) << line;

  process::Command command;
  command.program = "/bin/cat";
  command.args = {file.string()};
  auto spawned = must_spawn(command);
  std::string joined;
  std::size_t chunks = 0;
  const std::vector<std::string> seen = collect(spawned.events);
  for (const std::string& entry : seen) {
    if (!entry.starts_with("out:")) continue;
    const std::string chunk = entry.substr(4);
    EXPECT_LE(chunk.size(), process::max_chunk);
    EXPECT_TRUE(valid_utf8(chunk)) << "chunk " << chunks;
    joined += chunk;
    ++chunks;
  }
  EXPECT_EQ(joined, line);
  // Rounding up gives more chunks than the whole-number quotient: 10 bytes in pieces of at most 4
  // need 3, while 10 / 4 is 2.
  EXPECT_GT(chunks, line.size() / process::max_chunk);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "exit:0");
}

INSTANTIATE_TEST_SUITE_P(Process, LongLine,
                         testing::Values(LongLineCase{"TwoByte", "\xC3\xA9"},
                                         LongLineCase{"ThreeByte", "\xE2\x82\xAC"},
                                         LongLineCase{"FourByte", "\xF0\x9F\x98\x80"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes one entry and reads the pid a script printed: "out:4321\n" gives 4321, as the conversion
// stops at the newline. Any other entry, or the end, gives -1. Callers must reject that before
// signalling, since kill with -1 addresses every process the caller may signal.
pid_t first_line_pid(ProcessEvents& events) {
  const std::optional<std::string> entry = events.next();
  if (!entry || !entry->starts_with("out:")) return -1;
  return static_cast<pid_t>(std::stol(entry->substr(4)));
}

TEST(Process, KillReachesTheWholeGroup) {
  // The shell prints the pid of its background sleep and then waits, so leader and grandchild are
  // both alive when the kill comes.
  auto spawned = must_spawn(sh("sleep 1000 & echo $!; wait"));
  const auto pid = static_cast<pid_t>(spawned.child.pid());
  ProcessEvents events(spawned.events);
  const pid_t grandchild = first_line_pid(events);
  ASSERT_GT(grandchild, 0);

  auto killed = process::kill(std::move(spawned.child));
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(events.rest(), std::vector<std::string>{"signal:9"});
  EXPECT_TRUE(reaped(pid));
  // Polled, because the grandchild is not waited for here; a zombie is enough for this check.
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

// What is left of the exited leader's group goes with it, before anyone asks.
TEST(Process, TheGroupEndsWithItsLeader) {
  auto spawned = must_spawn(sh("sleep 1000 & echo $!; exit 5"));
  ProcessEvents events(spawned.events);
  const pid_t grandchild = first_line_pid(events);
  ASSERT_GT(grandchild, 0);
  // Read on another thread so that the wait can be bounded. The sleep still holds the output pipe,
  // and a reader that waited for it to close would block for its whole 1000 seconds.
  auto rest = std::async(std::launch::async, [&] { return events.rest(); });
  if (rest.wait_for(10s) != std::future_status::ready) {
    ::kill(grandchild, SIGKILL);
    // The grandchild is killed before this return because the destructor of a std::async future
    // waits for its thread, which may need the pipe closed to finish.
    FAIL() << "the exit waited for the grandchild";
  }
  EXPECT_EQ(rest.get(), std::vector<std::string>{"exit:5"});
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);

  // Nothing is left to signal.
  auto killed = process::kill(std::move(spawned.child));
  EXPECT_TRUE(killed) << killed.error().message;
}

// The session id of a process, from /proc/<pid>/stat.
std::optional<pid_t> session_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // After the command name come state, parent, group and session, so "42 (sh) S 1 40 39" gives 39.
  // The offset skips the parenthesis and the space.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  if (!(fields >> state >> parent >> group >> session)) return std::nullopt;
  return session;
}

// The start time of a process, which tells it from a later one with its pid.
std::optional<unsigned long long> start_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  // The start time is field 22 of the line and the first field read here is number 3, so fields 3
  // to 21 are skipped, 19 in all.
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

// A process that left the group, as first seen: gone means ended and reaped,
// no zombie left.
struct Escaped {
  pid_t pid = 0;
  std::optional<unsigned long long> start;

  // Differs when the pid no longer exists and also when a later process has taken it. A zombie
  // keeps its stat line and start time, so it still counts as present, unlike in gone.
  [[nodiscard]] bool gone_and_reaped() const { return start_of(pid) != start; }
  void kill_if_left() const {
    if (!gone_and_reaped()) ::kill(pid, SIGKILL);
  }
};

// Consumes one line of output, so calls must follow the order in which the script prints its pids.
Escaped escaped(ProcessEvents& events) {
  const pid_t pid = first_line_pid(events);
  return Escaped{pid, pid > 0 ? start_of(pid) : std::nullopt};
}

// A worker in a session of its own, then a daemon whose parent has gone (the
// process that started it called setsid and exited).
constexpr const char* kLeavers =
    "setsid sleep 1000 & echo $!; setsid sh -c 'sleep 1000 & echo $!'; read _; exit 5";

TEST(Process, WhatLeftTheGroupEndsWithTheKill) {
  auto spawned = must_spawn(sh(kLeavers));
  ProcessEvents events(spawned.events);
  const Escaped worker = escaped(events);
  const Escaped daemon = escaped(events);
  ASSERT_GT(worker.pid, 0);
  ASSERT_GT(daemon.pid, 0);
  // The shell knows the pid before setsid has run in that process. Without this wait the kill
  // could find the worker still in the group and the test would prove nothing about leaving it.
  ASSERT_TRUE(eventually([&] { return session_of(worker.pid) == worker.pid; }));
  // The orphan came back to this process, not to init.
  EXPECT_TRUE(eventually([&] { return parent_of(daemon.pid) == ::getpid(); }));

  auto killed = process::kill(std::move(spawned.child));
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(events.rest(), std::vector<std::string>{"signal:9"});
  EXPECT_TRUE(eventually([&] { return worker.gone_and_reaped(); }));
  EXPECT_TRUE(eventually([&] { return daemon.gone_and_reaped(); }));
  worker.kill_if_left();
  daemon.kill_if_left();
}

TEST(Process, WhatLeftTheGroupEndsWithItsLeader) {
  // The leader waits on its stdin; its worker holds the pipes and must not hold
  // back the exit.
  auto spawned = must_spawn(sh(kLeavers));
  ProcessEvents events(spawned.events);
  const Escaped worker = escaped(events);
  const Escaped daemon = escaped(events);
  ASSERT_GT(worker.pid, 0);
  ASSERT_GT(daemon.pid, 0);
  ASSERT_TRUE(eventually([&] { return session_of(worker.pid) == worker.pid; }));
  { process::Child released = std::move(spawned.child); }

  // Dropping the handle has closed the shell's stdin, so its read returns and it goes on to exit 5
  // while worker and daemon still hold its output.
  auto rest = std::async(std::launch::async, [&] { return events.rest(); });
  if (rest.wait_for(10s) != std::future_status::ready) {
    // Both hold the pipes, so both must end before the reading thread is sure to finish and the
    // future can be destroyed.
    worker.kill_if_left();
    daemon.kill_if_left();
    FAIL() << "the exit waited for the process that holds the pipes";
  }
  EXPECT_EQ(rest.get(), std::vector<std::string>{"exit:5"});
  EXPECT_TRUE(eventually([&] { return worker.gone_and_reaped(); }));
  EXPECT_TRUE(eventually([&] { return daemon.gone_and_reaped(); }));
  worker.kill_if_left();
  daemon.kill_if_left();
}

TEST(Process, AnOrphanThatEndsOnItsOwnIsReaped) {
  // The inner shell exits at once and orphans the sleep, while the outer one stays on its read.
  // The orphan therefore ends while the child is still running, before any kill could clean it up.
  auto spawned = must_spawn(sh("setsid sh -c 'sleep 1 & echo $!'; read _"));
  ProcessEvents events(spawned.events);
  const Escaped daemon = escaped(events);
  ASSERT_GT(daemon.pid, 0);
  // It comes back to this process, which reaps it: no zombie is left.
  EXPECT_TRUE(eventually([&] { return parent_of(daemon.pid) == ::getpid(); }));
  EXPECT_TRUE(eventually([&] { return daemon.gone_and_reaped(); }));
  auto killed = process::kill(std::move(spawned.child));
  EXPECT_TRUE(killed) << killed.error().message;
  events.rest();
}

// What a program started on its own leaves behind (a browser an opener
// started) is no child's family: a kill of a child leaves it running.
TEST(Process, AKillLeavesWhatAProgramOnItsOwnStarted) {
  // The child runs first, so what comes back later would be taken for its own.
  auto spawned = must_spawn(sh("read _"));
  const TempDir dir;
  const fs::path file = dir.path() / "pid";
  auto opener = sh("sleep 1000 & echo $! > '" + file.string() + "'");
  ASSERT_TRUE(process::spawn_detached(pool(), opener));
  // The redirection creates the file before echo writes to it, so its mere existence is not
  // enough.
  ASSERT_TRUE(eventually([&] { return !read_file(file).empty(); }));
  const pid_t browser = static_cast<pid_t>(std::stol(read_file(file)));
  const Escaped left{browser, start_of(browser)};
  EXPECT_TRUE(eventually([&] { return parent_of(browser) == ::getpid(); }));

  auto killed = process::kill(std::move(spawned.child));
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(collect(spawned.events), std::vector<std::string>{"signal:9"});
  // Both checks are needed: the first says it is running and no zombie, the second that the pid
  // still belongs to the same process.
  EXPECT_FALSE(gone(browser));
  EXPECT_FALSE(left.gone_and_reaped());
  ::kill(browser, SIGKILL);
  // Reaped once it has ended, as any orphan of ours.
  EXPECT_TRUE(eventually([&] { return left.gone_and_reaped(); }));
}

TEST(Process, DroppingTheHandleClosesStdin) {
  process::Command command;
  command.program = "/bin/cat";
  auto spawned = must_spawn(command);
  { process::Child released = std::move(spawned.child); }
  // cat copies its stdin until the end, so a normal exit shows that the pipe was closed and no
  // signal was used.
  EXPECT_EQ(collect(spawned.events), std::vector<std::string>{"exit:0"});
}

class KillAfterExit : public testing::TestWithParam<bool> {};

TEST_P(KillAfterExit, SucceedsWithoutASignal) {
  auto command = sh("exit 0");
  command.own_process_group = GetParam();
  auto spawned = must_spawn(command);
  // Reading to the end first makes sure the child has exited before the kill is asked for, with
  // and without its own process group.
  EXPECT_EQ(collect(spawned.events), std::vector<std::string>{"exit:0"});
  auto killed = process::kill(std::move(spawned.child));
  EXPECT_TRUE(killed) << killed.error().message;
}

INSTANTIATE_TEST_SUITE_P(Process, KillAfterExit, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OwnGroup" : "SharedGroup");
});

// Answers come on a worker, in the stream's order, every one non-empty, then
// one empty vector; the handler asks again from there, as the watcher does.
TEST(Process, NextRunsHandsEveryItemInOrderOnAWorkerThenTheEnd) {
  runtime::AsyncRuntime rt;
  struct Pull {
    process::EventStream events;
    std::vector<std::string> seen;
    std::thread::id test_thread;
    bool off_test_thread = true;
    std::promise<void> done;
  };
  // A thousand short lines on each pipe, so that several arrive per answer.
  auto spawned = must_spawn(
      sh("i=0; while [ $i -lt 1000 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done; exit 3"), rt);
  auto pull = std::make_shared<Pull>(
      Pull{std::move(spawned.events), {}, std::this_thread::get_id(), true, {}});
  // The handler passes itself on, which is why it is a named std::function captured by reference.
  // The test waits on the promise below, so the captured locals stay alive while answers are still
  // due.
  std::function<void(std::vector<process::Item>)> step = [&](std::vector<process::Item> items) {
    pull->off_test_thread =
        pull->off_test_thread && std::this_thread::get_id() != pull->test_thread;
    if (items.empty()) {
      pull->done.set_value();
      return;
    }
    for (const process::Item& item : items) test_support::describe_into(item, pull->seen);
    // The next request is made after this answer has been stored, so one is outstanding at a time
    // and the entries need no lock.
    pull->events.next_runs(step);
  };
  pull->events.next_runs(step);
  pull->done.get_future().get();

  std::vector<std::string> out;
  std::vector<std::string> err;
  // The two pipes are read independently, so order is promised within each but not between them;
  // they are split before comparing.
  for (const std::string& s : pull->seen) {
    if (s.starts_with("out:")) out.push_back(s);
    if (s.starts_with("err:")) err.push_back(s);
  }
  ASSERT_EQ(out.size(), 1000U);
  ASSERT_EQ(err.size(), 1000U);
  for (std::size_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(out[i], "out:o" + std::to_string(i) + "\n");
    EXPECT_EQ(err[i], "err:e" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(pull->seen.back(), "exit:3");
  // 1000 lines from each pipe and one exit entry; nothing is lost, doubled or added.
  EXPECT_EQ(pull->seen.size(), 2001U);
  EXPECT_TRUE(pull->off_test_thread);
}

// Maps descriptor numbers to their link text, such as "pipe:[123]". Entries that cannot be read
// are skipped, and a directory that cannot be opened gives an empty map.
std::map<int, std::string> fd_targets(pid_t pid) {
  std::map<int, std::string> targets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec) targets[std::stoi(entry.path().filename().string())] = target.string();
  }
  return targets;
}

// Opened without close-on-exec, as a library might: one low and one far up.
class InheritableFds {
 public:
  InheritableFds() : low_(::open("/dev/null", O_RDONLY)) {
    if (low_ >= 0) high_ = ::dup2(low_, 900);
  }
  InheritableFds(const InheritableFds&) = delete;
  InheritableFds& operator=(const InheritableFds&) = delete;
  InheritableFds(InheritableFds&&) = delete;
  InheritableFds& operator=(InheritableFds&&) = delete;
  ~InheritableFds() {
    if (high_ >= 0) ::close(high_);
    if (low_ >= 0) ::close(low_);
  }
  // The low one must lie above the standard three, or it could pass for one of them. The high one
  // fails where the limit on open files is 900 or less.
  [[nodiscard]] bool ok() const { return low_ > 2 && high_ == 900; }

 private:
  int low_ = -1;
  int high_ = -1;
};

TEST(Process, ChildHoldsOnlyItsThreePipes) {
  const InheritableFds leaky;
  ASSERT_TRUE(leaky.ok());
  std::set<std::string> before;
  for (const auto& [fd, target] : fd_targets(::getpid())) before.insert(target);
  // Once the shell has spoken its start-up is over (the loader has closed what it
  // opened), and read opens nothing: what it holds from then on, it was given.
  const process::Command command = sh("echo ready; read _");
  auto first = must_spawn(command);
  // The second child is the one examined: when it starts, this process already holds its ends of
  // the first child's pipes, which could leak into it.
  auto second = must_spawn(command);
  std::set<std::string> created;
  for (const auto& [fd, target] : fd_targets(::getpid())) {
    if (!before.contains(target)) created.insert(target);
  }
  ProcessEvents first_events(first.events);
  ProcessEvents second_events(second.events);
  for (auto* events : {&first_events, &second_events}) {
    ASSERT_EQ(events->next(), "out:ready\n");
  }

  const auto inherited = fd_targets(static_cast<pid_t>(second.child.pid()));
  for (int fd = 0; fd <= 2; ++fd) {
    ASSERT_TRUE(inherited.contains(fd)) << fd;
    // Both ends of a pipe show the same link text, so the child's end can be matched with the one
    // this process gained by spawning.
    EXPECT_TRUE(created.contains(inherited.at(fd))) << fd << " -> " << inherited.at(fd);
  }
  for (const auto& [fd, target] : inherited) {
    EXPECT_LE(fd, 2) << fd << " -> " << target;
  }

  // Killed rather than released: a leaked stdin would keep a released shell waiting.
  EXPECT_TRUE(process::kill(std::move(first.child)));
  EXPECT_EQ(first_events.rest(), std::vector<std::string>{"signal:9"});
  EXPECT_TRUE(process::kill(std::move(second.child)));
  EXPECT_EQ(second_events.rest(), std::vector<std::string>{"signal:9"});
}

TEST(Process, OutputLeftInThePipeAtExitOutlastsASlowConsumer) {
  // Many one-byte lines fill the queue long before the bytes run out, so the child
  // exits with the rest still in its pipe, while nobody reads for longer than the
  // facility waits for the pipes to close after an exit.
  constexpr int lines = 100 * 1024;
  // tr turns each zero byte into a newline, so the output is 102400 empty lines, each an entry of
  // its own.
  auto spawned = must_spawn(sh("head -c " + std::to_string(lines) + " /dev/zero | tr '\\0' '\\n'"));
  const auto pid = static_cast<pid_t>(spawned.child.pid());
  eventually([&] { return gone(pid); });
  std::this_thread::sleep_for(400ms);

  int newlines = 0;
  std::vector<std::string> rest;
  for (std::string& entry : collect(spawned.events)) {
    if (entry == "out:\n") {
      ++newlines;
    } else {
      rest.push_back(std::move(entry));
    }
  }
  EXPECT_EQ(newlines, lines);
  EXPECT_EQ(rest, std::vector<std::string>{"exit:0"});
}

std::optional<std::uint64_t> bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  // Lines look like "wchar: 512", and the key keeps its colon because extraction stops at white
  // space. wchar counts the bytes handed to write calls, pipes included.
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return std::nullopt;
}

TEST(Process, AFloodWaitsForASlowConsumer) {
  constexpr std::uint64_t flood = 200ULL * 1000 * 1000;
  // About 16.8 million bytes against a flood of 200 million, so a reader that buffered without
  // limit would stand out clearly.
  constexpr std::uint64_t bound = 16ULL * 1024 * 1024;
  process::Command command;
  command.program = "/usr/bin/head";
  command.args = {"-c", std::to_string(flood), "/dev/zero"};
  auto spawned = must_spawn(command);
  const auto pid = static_cast<pid_t>(spawned.child.pid());

  // What the stream has handed over; the rest of the output is not described
  // entry by entry, so that the test holds no more than one answer at a time.
  std::uint64_t received = 0;
  std::vector<std::string> others;
  const auto take = [&](const std::vector<process::Item>& items) {
    for (const process::Item& item : items) {
      if (const auto* run = std::get_if<process::OutputRun>(&item); run && !run->is_stderr) {
        received += run->bytes.size();
      } else {
        test_support::describe_into(item, others);
      }
    }
  };
  // One answer is taken first, so the child is known to be writing before its counters are read.
  const auto first = test_support::next_items(spawned.events);
  ASSERT_TRUE(first && !first->empty());
  take(*first);
  if (!bytes_written(pid)) {
    GTEST_SKIP() << "/proc/<pid>/io is not readable here";
  }
  // While nothing is read, the child gets no further than the queue and the pipe allow.
  std::uint64_t most = 0;
  for (int i = 0; i < 30; ++i) {
    most = std::max(most, bytes_written(pid).value_or(0));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most, received + bound);

  for (;;) {
    const auto items = test_support::next_items(spawned.events);
    // No value means that no answer came, which is a failure; an empty answer is the regular end.
    ASSERT_TRUE(items.has_value()) << "the stream stopped after " << received << " bytes";
    if (items->empty()) break;
    take(*items);
  }
  EXPECT_EQ(received, flood);
  EXPECT_EQ(others, std::vector<std::string>{"exit:0"});
}

}  // namespace
