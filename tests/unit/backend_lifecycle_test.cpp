// The supervisor with real processes: the stand-in backend placed in a
// temporary bundle, launched, watched, stopped and relaunched through the
// runtime's process facility, with the log read back from a temporary file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "backend/state.hpp"
#include "runtime/app.hpp"
#include "runtime/log.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;

namespace fs = std::filesystem;
namespace backend = app_lib::backend;
using backend::BackendInner;
using backend::BackendState;
using namespace std::chrono_literals;

// Generous: only a broken build gets near it.
constexpr auto kDeadline = 30s;
// Worker threads of a headless handle's async runtime.
constexpr int kWorkers = 2;

// The condition is tested before the clock, so it runs at least once, and then again about every
// 10 ms. A timeout returns false and leaves it to the caller to fail the test.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Running: the process exists and is not a zombie waiting to be reaped.
bool is_running(int pid) {
  // The file disappears once the process has been reaped, and then the read fails and the answer
  // is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. In "42 (a) b) Z 1" the state letter is two characters after
  // it: Z, a zombie.
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) != "Z";
}

// Gives nullopt while the file is missing or still empty, which lets callers poll until the
// process has written its id.
std::optional<int> read_pid(const fs::path& file) {
  std::ifstream in(file);
  int pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

// Keeps every worker of the async runtime busy, so that events queue up until
// release (or destruction) lets the watchers run.
class HeldWorkers {
 public:
  // Parks one task on each worker and returns once all of them have entered, or after the deadline
  // with held() false. Callers have to check held(), because otherwise a free worker could still
  // run a watcher.
  explicit HeldWorkers(runtime::AsyncRuntime& async) : gate_(std::make_shared<Gate>()) {
    for (int i = 0; i < kWorkers; ++i) {
      async.spawn([gate = gate_] {
        std::unique_lock lock(gate->mutex);
        // Counted under the mutex. The wait below gives the mutex up while the task is parked, so
        // the next worker can enter and the constructor can see the count.
        ++gate->entered;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
      });
    }
    std::unique_lock lock(gate_->mutex);
    held_ = gate_->changed.wait_for(lock, kDeadline, [&] { return gate_->entered == kWorkers; });
  }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;
  HeldWorkers(HeldWorkers&&) = delete;
  HeldWorkers& operator=(HeldWorkers&&) = delete;
  // Releasing here keeps a failed assertion inside the scope from leaving the workers parked for
  // good.
  ~HeldWorkers() { release(); }

  [[nodiscard]] bool held() const { return held_; }
  // May be called more than once: the gate just stays open.
  void release() {
    const std::lock_guard lock(gate_->mutex);
    gate_->open = true;
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
  };
  // Shared with the parked tasks, since a task may still be leaving its wait, and using the mutex,
  // after this object is gone.
  std::shared_ptr<Gate> gate_;
  bool held_ = false;
};

// A headless application whose resources hold the stand-in backend, logging
// into a file of its own. Every test leaves no backend and no task behind.
class Lifecycle : public testing::Test {
 protected:
  void SetUp() override {
    // Recreates the folder layout of a packaged application, so that the executable is looked up
    // through the resource directory.
    resources_ = dir_.path() / "Velmor Desktop.app" / "Contents" / "Resources";
    program_ = resources_ / "binaries" / "velmor-backend" / "velmor-backend";
    fs::create_directories(program_.parent_path());
    // Each test works on its own copy, so it can rename it, replace it or change its permissions
    // without touching the original script.
    fs::copy_file(VELMOR_BACKEND_SCRIPT, program_);
    fs::permissions(program_, fs::perms::owner_all);
    log_dir_ = dir_.path() / "logs";
    log_ = log_dir_ / "velmor-desktop.log";
    // The log is installed before the application exists, so that no early record is missed. The
    // threshold is Info because many tests search for INFO lines.
    ASSERT_TRUE(runtime::log::install({.threshold = runtime::log::Level::Info,
                                       .to_stdout = false,
                                       .file = log_,
                                       .max_file_size = 0}));
    app_.emplace(make_app(log_dir_));
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, and then there is no
    // application to stop.
    if (!app_) return;
    state().stop();
    // Every launched generation's watcher runs to the end of its stream.
    const std::regex spawned(R"(\[backend\] spawned generation=(\d+) pid=)");
    // Kept in a named string because the regex iterators point into it. All launches are already
    // in this snapshot, as the test body is over.
    const std::string all = log();
    for (auto it = std::sregex_iterator(all.begin(), all.end(), spawned);
         it != std::sregex_iterator(); ++it) {
      // A record of "spawned generation=3" calls for a later "[backend:3] process event stream
      // closed".
      const std::string closed = "[backend:" + (*it)[1].str() + "] process event stream closed";
      EXPECT_TRUE(eventually([&] { return logged(closed); })) << closed;
    }
    // The watchers' copies of the handle are gone: ours are the last.
    EXPECT_TRUE(eventually(
        [&] { return app_->inner().use_count() == test_support::HeadlessApp::kOwnCopies; }));
    // Destroyed only after the watchers have let go of the handle, so no watcher is left using the
    // state.
    app_.reset();
    // The environment belongs to the process, so settings left behind would reach the backends of
    // the next test.
    for (const std::string& name : set_names_) ::unsetenv(name.c_str());
  }

  // The log folder is a parameter so that a test can pass one that cannot be created. Each
  // application manages its own BackendState, with a generation counter of its own starting at
  // zero.
  [[nodiscard]] test_support::HeadlessApp make_app(const fs::path& log_dir) const {
    runtime::Paths paths;
    // Captures a copy of the path, so the closure does not depend on the fixture.
    paths.resource_dir = [resources = resources_]() -> runtime::Result<fs::path> {
      return resources;
    };
    paths.log_dir = [log_dir]() -> runtime::Result<fs::path> { return log_dir; };
    runtime::Builder builder;
    builder.manage<BackendState>();
    return test_support::build_headless(builder, {}, paths);
  }

  // A stand-in setting for the backends this test launches.
  void set_standin(const std::string& name, const std::string& value) {
    const std::string full = "VELMOR_STANDIN_" + name;
    ::setenv(full.c_str(), value.c_str(), 1);
    // Remembered under the full name, "HANG" as "VELMOR_STANDIN_HANG", for TearDown to remove.
    set_names_.insert(full);
  }
  // The name stays in the set, which does no harm: removing a variable that is not there has no
  // effect.
  static void unset_standin(const std::string& name) {
    ::unsetenv(("VELMOR_STANDIN_" + name).c_str());
  }

  [[nodiscard]] const runtime::AppHandle& app() const { return *app_; }
  [[nodiscard]] BackendState& state() const { return app_->state<BackendState>(); }
  [[nodiscard]] std::string log() const { return read_file(log_); }
  [[nodiscard]] bool logged(const std::string& text) const {
    return log().find(text) != std::string::npos;
  }
  [[nodiscard]] std::size_t count_logged(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  // The number after `prefix` in the log, once it is there.
  [[nodiscard]] std::optional<std::uint64_t> logged_number(const std::string& prefix) const {
    // Stays empty if the prefix has not appeared by the deadline, so callers assert has_value()
    // before using the number.
    std::optional<std::uint64_t> number;
    eventually([&] {
      const std::string all = log();
      const auto at = all.find(prefix);
      if (at == std::string::npos) return false;
      // Parsing stops at the first character that is not a digit, so the rest of the log after the
      // number is ignored. With several matches the first one in the log counts.
      number = std::stoull(all.substr(at + prefix.size()));
      return true;
    });
    return number;
  }
  // Looks at the child through with_inner, under the state's lock, because a watcher may clear it
  // at the same time.
  [[nodiscard]] bool holds_child() const {
    return state().with_inner([](const BackendInner& inner) { return inner.child.has_value(); });
  }

  [[nodiscard]] const fs::path& scratch() const { return dir_.path(); }
  [[nodiscard]] const fs::path& program() const { return program_; }

 private:
  TempDir dir_;
  fs::path resources_;
  fs::path program_;
  fs::path log_dir_;
  fs::path log_;
  std::optional<test_support::HeadlessApp> app_;
  std::set<std::string> set_names_;
};

TEST_F(Lifecycle, StaleGenerationsChangeNothing) {
  // Generation 1 announces its port and exits, but its watcher only gets to
  // those events after the restart has made generation 3 current.
  set_standin("EXIT_AFTER_READY", "1");
  set_standin("EXIT_CODE", "0");
  set_standin("PID_FILE", (scratch() / "first.pid").string());
  {
    // With both workers parked the launch still goes ahead on the calling thread, but the events
    // of generation 1 wait in the queue.
    HeldWorkers held(app().async());
    ASSERT_TRUE(held.held());
    backend::start(app());
    EXPECT_EQ(state().generation.load(), 1U);
    std::optional<int> first;
    ASSERT_TRUE(
        eventually([&] { return (first = read_pid(scratch() / "first.pid")).has_value(); }));
    // A zombie counts as not running, so this passes as soon as the process has exited, even if
    // nobody has reaped it yet.
    ASSERT_TRUE(eventually([&] { return !is_running(*first); }));

    // The backend inherits its environment at launch, so these settings must be gone before the
    // restart or generation 3 would exit too.
    unset_standin("EXIT_AFTER_READY");
    unset_standin("EXIT_CODE");
    unset_standin("PID_FILE");
    set_standin("HANG", "1");  // generation 3 never becomes ready
    // A restart advances the counter twice: the stop takes 2 and the launch takes 3.
    const runtime::Result<void> restarted = backend::restart_backend(app());
    EXPECT_TRUE(restarted) << restarted.error().message;
    EXPECT_EQ(state().generation.load(), 3U);
  }
  // The workers were released at the end of the scope. Once this line is logged the events of
  // generation 1 have been handled, and the checks below see their final effect.
  ASSERT_TRUE(eventually([&] { return logged("[backend:1] process event stream closed"); }));

  // Generation 1 did announce a port, and its exit would have set an error, but both updates were
  // dropped because the generation was no longer current.
  EXPECT_EQ(backend::backend_port(app()), std::nullopt);
  EXPECT_EQ(backend::backend_startup_error(app()), std::nullopt);
  ASSERT_TRUE(holds_child());
  const std::optional<std::uint64_t> third = logged_number("[backend] spawned generation=3 pid=");
  ASSERT_TRUE(third.has_value());
  // The end of the old stream must not have cleared or replaced the new child.
  EXPECT_EQ(state().with_inner([](const BackendInner& inner) { return inner.child->pid(); }),
            *third);

  const std::string all = log();
  const auto ready = all.find("[app_lib::backend::events][INFO] [backend:1] ready port=");
  ASSERT_NE(ready, std::string::npos) << all;
  // Later position in the log means later in time: the old ready line was handled after generation
  // 3 had been launched, which is the order this test depends on.
  EXPECT_GT(ready, all.find("[backend] spawned generation=3 pid=")) << all;
  EXPECT_TRUE(
      logged("[app_lib::backend::events][WARN] [backend:1] backend process exited "
             "unexpectedly with code 0\n"));
  EXPECT_TRUE(logged("[app_lib::backend][INFO] [backend] starting generation=1\n"));
  EXPECT_TRUE(logged("[app_lib::backend][INFO] [backend] starting generation=3\n"));
  // Number 2 belongs to the stop, so no launch carries it.
  EXPECT_FALSE(logged("generation=2"));
  // The first process had already exited, but its watcher had not run and its handle was still
  // held, so the restart stops it once.
  EXPECT_EQ(count_logged("[app_lib::backend][INFO] [backend] stopping process pid="), 1U);
}

TEST_F(Lifecycle, PortStaysAfterAnExitWhileTheErrorTellsOfIt) {
  set_standin("EXIT_AFTER_READY", "1");
  set_standin("EXIT_CODE", "3");
  set_standin("STDERR_TEXT", "  fatal: the model store is locked\n");
  {
    // Holding the workers makes the state between launch and first event observable; otherwise the
    // watcher could be done before the checks.
    HeldWorkers held(app().async());
    ASSERT_TRUE(held.held());
    backend::start(app());
    // Nothing has been read from the backend yet.
    EXPECT_EQ(backend::backend_port(app()), std::nullopt);
    EXPECT_EQ(backend::backend_startup_error(app()), std::nullopt);
  }
  ASSERT_TRUE(eventually([&] { return logged("[backend:1] process event stream closed"); }));

  const std::optional<std::uint64_t> port = logged_number("[backend:1] ready port=");
  ASSERT_TRUE(port.has_value());
  // The exit leaves the port in place, so callers have to look at the startup error to learn that
  // the backend is gone.
  EXPECT_EQ(backend::backend_port(app()), port);
  // The stderr text is trimmed for this message, losing its two leading spaces and its line feed.
  // The log record checked further down keeps them, hence its two line feeds at the end.
  EXPECT_EQ(backend::backend_startup_error(app()),
            "backend process exited unexpectedly with code 3\n\nLast stderr:\nfatal: the model "
            "store is locked");
  // The handle went with the end of the stream; the generation is still current.
  EXPECT_FALSE(holds_child());
  EXPECT_EQ(state().generation.load(), 1U);
  EXPECT_TRUE(
      logged("[app_lib::backend::events][ERROR] [backend:1] stderr:   fatal: the model "
             "store is locked\n\n"));
  EXPECT_TRUE(logged("[app_lib::backend::events][INFO] [backend] watching process generation=1\n"));
  // The stdout line is logged without its line feed: the next line is a new record.
  const std::regex ready_line(
      R"(\[app_lib::backend::events\]\[INFO\] \[backend:1\] stdout: MIREVALDEN_BACKEND_READY )"
      R"(\{"port": \d+\}\n\[)");
  EXPECT_TRUE(std::regex_search(log(), ready_line)) << log();
}

TEST_F(Lifecycle, MissingExecutableLaunchesNothingUntilItIsBack) {
  // Moved aside and not deleted, because the second half of the test puts it back.
  fs::rename(program(), scratch() / "put-aside");
  const runtime::Result<void> restarted = backend::restart_backend(app());
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message, "backend executable not found at " + program().string());
  // The same text is returned to the caller and kept in the state.
  EXPECT_EQ(backend::backend_startup_error(app()), restarted.error().message);
  EXPECT_TRUE(logged("[app_lib::backend][ERROR] [backend] " + restarted.error().message + "\n"));
  EXPECT_EQ(backend::backend_port(app()), std::nullopt);
  EXPECT_FALSE(holds_child());
  // The stop and the launch each take a number even though nothing was started, since the counter
  // advances before the executable is looked for. The next restart therefore ends at 4.
  EXPECT_EQ(state().generation.load(), 2U);
  // The lookup fails before the launch gets as far as logging its command or its start.
  EXPECT_FALSE(logged("[backend] starting generation="));
  EXPECT_FALSE(logged("packaged command"));

  // With no process to stop, a restart simply launches.
  fs::rename(scratch() / "put-aside", program());
  const runtime::Result<void> again = backend::restart_backend(app());
  EXPECT_TRUE(again) << again.error().message;
  EXPECT_EQ(state().generation.load(), 4U);
  const std::optional<std::uint64_t> port = logged_number("[backend:4] ready port=");
  ASSERT_TRUE(port.has_value());
  // Polled, because the log record and the stored port are separate updates and the record may be
  // seen first.
  EXPECT_TRUE(eventually([&] { return backend::backend_port(app()) == port; }));
  EXPECT_FALSE(logged("[backend] stopping process"));
}

TEST_F(Lifecycle, AFileThatCannotRunFailsTheSpawn) {
  // Without execute permission the file is still found, so the launch passes the lookup and fails
  // only when the system is asked to run it.
  fs::permissions(program(), fs::perms::owner_read | fs::perms::owner_write);
  backend::start(app());
  // Read without waiting: a failed spawn is recorded before start returns.
  const std::optional<std::string> error = backend::backend_startup_error(app());
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("failed to spawn backend: ")) << *error;
  // Some reason must follow the prefix. Its wording is left open.
  EXPECT_GT(error->size(), std::string("failed to spawn backend: ").size());
  EXPECT_TRUE(logged("[app_lib::backend][ERROR] [backend] " + *error + "\n"));
  EXPECT_FALSE(holds_child());
  EXPECT_TRUE(logged("[backend] packaged command: " + program().string()));
  EXPECT_TRUE(logged("[backend] starting generation=1\n"));
  // The command and the start are logged before the attempt, the spawned record only after it has
  // succeeded.
  EXPECT_FALSE(logged("[backend] spawned generation="));
}

TEST_F(Lifecycle, StopTwiceStopsOnce) {
  set_standin("HANG", "1");
  backend::start(app());
  const std::optional<std::uint64_t> pid = logged_number("[backend] spawned generation=1 pid=");
  ASSERT_TRUE(pid.has_value());
  state().stop();
  state().stop();
  // The start takes 1 and the two stops take 2 and 3. Every stop advances the counter, but only
  // the first finds a child to end.
  EXPECT_EQ(state().generation.load(), 3U);
  EXPECT_EQ(count_logged("[backend] stopping process pid="), 1U);
  EXPECT_TRUE(logged(
      "[app_lib::backend][INFO] [backend] stopping process pid=" + std::to_string(*pid) + "\n"));
  EXPECT_FALSE(logged("failed to stop process"));
}

TEST_F(Lifecycle, StopAndWaitBlockingAfterTheRuntimesEndStopsAndSaysSo) {
  // A local copy of the handle, released when the test body ends and so before TearDown counts the
  // remaining copies.
  const runtime::AppHandle handle = app();
  // With the runtime gone the waiting half cannot run and is reported as an error, but the stop
  // itself still happens, as the counter shows.
  app().async().shutdown();
  const std::uint64_t before = state().generation.load();
  const runtime::Result<void> stopped = backend::stop_and_wait_blocking(handle);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "the async runtime has shut down");
  EXPECT_EQ(state().generation.load(), before + 1);
}

TEST_F(Lifecycle, StopAndWaitTakesHalfASecondAndSucceeds) {
  const auto before = std::chrono::steady_clock::now();
  std::promise<runtime::Result<void>> done;
  std::future<runtime::Result<void>> finished = done.get_future();
  backend::stop_and_wait(app(), [&done](runtime::Result<void> r) { done.set_value(std::move(r)); });
  ASSERT_EQ(finished.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(finished.get());
  // Only the lower bound is tight. The upper one is the general deadline, so a slow machine does
  // not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);

  const auto again = std::chrono::steady_clock::now();
  // The blocking form has to keep the same half second before it returns.
  EXPECT_TRUE(backend::stop_and_wait_blocking(app()));
  EXPECT_GE(std::chrono::steady_clock::now() - again, 500ms);
  // Each stop advanced the counter; no backend was ever there to stop.
  EXPECT_EQ(state().generation.load(), 2U);
  EXPECT_FALSE(logged("[backend] stopping process"));
}

TEST_F(Lifecycle, StopEndsTheBackendAndWhatItStarted) {
  set_standin("SPAWN_CHILD", "1");
  set_standin("CHILD_PID_FILE", (scratch() / "child.pid").string());
  set_standin("PID_FILE", (scratch() / "backend.pid").string());
  backend::start(app());
  // Waits for the ready line, so that the backend is stopped in normal operation and not during
  // its start.
  ASSERT_TRUE(logged_number("[backend:1] ready port=").has_value());
  std::optional<int> backend_pid;
  std::optional<int> child_pid;
  ASSERT_TRUE(eventually([&] {
    backend_pid = read_pid(scratch() / "backend.pid");
    child_pid = read_pid(scratch() / "child.pid");
    return backend_pid && child_pid;
  }));
  // Both have to be alive here, otherwise the check after the stop would pass without proving
  // anything.
  ASSERT_TRUE(is_running(*backend_pid));
  ASSERT_TRUE(is_running(*child_pid));

  state().stop();
  // The stop must reach the backend's own child as well, so ending the one launched process is not
  // enough.
  EXPECT_TRUE(eventually([&] { return !is_running(*backend_pid) && !is_running(*child_pid); }));
  ASSERT_TRUE(eventually([&] { return logged("[backend:1] process event stream closed"); }));
  // The stopped generation's end is logged but is not its last error.
  EXPECT_TRUE(
      logged("[app_lib::backend::events][WARN] [backend:1] backend process exited "
             "unexpectedly by signal 9\n"));
  EXPECT_TRUE(logged("[app_lib::backend::events][WARN] [backend:1] process event stream closed\n"));
  // The stop advanced the generation before the watcher saw the exit, so the update for generation
  // 1 was refused.
  EXPECT_EQ(backend::backend_startup_error(app()), std::nullopt);
  EXPECT_TRUE(backend::backend_port(app()).has_value());  // stop leaves the port alone
}

// The generation each launch was given, by process id, as the log tells it.
std::map<std::uint32_t, std::uint64_t> spawned_generations(const std::string& log) {
  // Static, so the pattern is compiled once although the function runs in every round.
  static const std::regex spawned(R"(\[backend\] spawned generation=(\d+) pid=(\d+))");
  std::map<std::uint32_t, std::uint64_t> generations;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), spawned);
       it != std::sregex_iterator(); ++it) {
    // Assignment through the index lets a later record replace an earlier one, so a process id
    // that the system has reused maps to its latest generation.
    generations[static_cast<std::uint32_t>(std::stoul((*it)[2].str()))] =
        std::stoull((*it)[1].str());
  }
  return generations;
}

TEST_F(Lifecycle, StartAndStopFromTwoThreadsLeaveNoProcessUnderARetiredGeneration) {
  // Only a kill ends this backend: releasing its handle would leave it running.
  fs::remove(program());
  // The exec replaces the shell, so the logged process id is that of sleep itself. The temporary
  // stream is closed before the launch, as Linux can refuse to run a file that is still open for
  // writing.
  std::ofstream(program()) << "#!/bin/sh\nexec sleep 1000\n";
  fs::permissions(program(), fs::perms::owner_all);

  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t before = state().generation.load();
    // Neither thread goes on until both have arrived, which makes their calls overlap as much as
    // possible.
    std::latch go(2);
    // Half the rounds stop right after start has taken its generation, inside the
    // launch; the others let the two threads run freely.
    const bool into_the_launch = round % 2 == 0;
    std::thread starter([&] {
      go.arrive_and_wait();
      backend::start(app());
    });
    std::thread stopper([&] {
      go.arrive_and_wait();
      if (into_the_launch) {
        while (state().generation.load() == before) std::this_thread::yield();
      }
      // Starting from 0, if the launch comes first it takes 1 and the stop takes 2, and no child
      // may remain. If the stop comes first it takes 1, and the child of generation 2 is kept.
      state().stop();
    });
    starter.join();
    stopper.join();

    // Both threads have been joined, so the child and the counter belong to the same settled
    // state. A process id of 0 stands for no child.
    const auto [held, current] = state().with_inner([this](const BackendInner& inner) {
      return std::pair(inner.child ? inner.child->pid() : 0U, state().generation.load());
    });
    const std::map<std::uint32_t, std::uint64_t> generations = spawned_generations(log());
    if (held != 0) {
      ASSERT_TRUE(generations.contains(held)) << "round " << round;
      // A child that is still held must carry the current number; a lower one would mean that the
      // stop missed it.
      EXPECT_EQ(generations.at(held), current) << "round " << round << ": a retired child";
    }
    for (const auto& [pid, generation] : generations) {
      // Skips the child that is held and the launches of earlier rounds, which were checked in
      // their own round and whose process ids may have been reused.
      if (pid == held || generation <= before) continue;
      EXPECT_TRUE(eventually([pid = pid] { return !is_running(static_cast<int>(pid)); }))
          << "round " << round << ": generation " << generation << " survived";
    }
    // Clears the way for the next round, which reads the counter afresh and so does not depend on
    // how far it has moved.
    state().stop();
    if (held != 0) {
      EXPECT_TRUE(eventually([held = held] { return !is_running(static_cast<int>(held)); }));
    }
    // Each process that survives costs a full deadline of waiting, so the loop ends with the first
    // failing round.
    if (testing::Test::HasFailure()) break;
  }
}

TEST_F(Lifecycle, SetupInstallsTheLogThenLaunches) {
  set_standin("HANG", "1");
  const runtime::Result<void> set_up = backend::setup(app());
  ASSERT_TRUE(set_up) << set_up.error().message;
  // One launch and no stop: setup starts the backend directly.
  EXPECT_EQ(state().generation.load(), 1U);
  EXPECT_TRUE(eventually([&] { return logged("[backend] spawned generation=1 pid="); }));
}

TEST_F(Lifecycle, SetupFailsWithoutALogAndLaunchesNothing) {
  // A file where the log folder should be.
  const fs::path blocked = scratch() / "not-a-folder";
  std::ofstream(blocked) << "x";
  // A second application with its own state, so the counter and the child checked below are not
  // those of the fixture. Creating "logs" beneath a regular file cannot succeed.
  const test_support::HeadlessApp other = make_app(blocked / "logs");
  const runtime::Result<void> set_up = backend::setup(other);
  EXPECT_FALSE(set_up);
  // Zero shows that no launch was even attempted, as a failed one would have taken a number.
  EXPECT_EQ(other.state<BackendState>().generation.load(), 0U);
  EXPECT_FALSE(other.state<BackendState>().with_inner(
      [](const BackendInner& inner) { return inner.child.has_value(); }));
}

TEST(BackendStateLock, AThrowWhileHoldingItPoisonsTheState) {
  // This style runs the test program afresh for the death test instead of continuing in a forked
  // copy, which is unreliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BackendState state;
        try {
          // The exception is caught inside the statement, so the death has to come from the next
          // access to the state and not from an uncaught throw.
          state.with_inner([](BackendInner& inner) {
            inner.port = 1;
            throw std::runtime_error("failed while holding the lock");
          });
        } catch (const std::runtime_error&) {
        }
        (void)state.error();
      },
      "backend state poisoned");
}

TEST(BackendStateLock, GenerationTestGuardsEveryWatcherUpdate) {
  BackendState state;
  // The generation is set directly, as if a second launch or stop had happened, so updates tagged
  // 1 are stale and those tagged 2 are current.
  state.generation = 2;
  state.set_port_if_current(1, 1111);
  state.set_error_if_current(1, "stale");
  EXPECT_EQ(state.port(), std::nullopt);
  EXPECT_EQ(state.error(), std::nullopt);

  state.set_error_if_current(2, "current");
  EXPECT_EQ(state.error(), "current");
  state.set_port_if_current(2, 2222);  // a ready line clears the error
  EXPECT_EQ(state.port(), 2222);
  EXPECT_EQ(state.error(), std::nullopt);
  state.set_error("launch failed");  // whatever the generation
  EXPECT_EQ(state.error(), "launch failed");
  // An error from a launch does not touch the stored port.
  EXPECT_EQ(state.port(), 2222);
}

}  // namespace
