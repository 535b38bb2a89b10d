// A program started on its own: its argument vector as given, no shell, none
// of this process's descriptors, a session of its own, not waited for but
// reaped once it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

const fs::path kRecorder = VELMOR_SOURCE_DIR "/tests/e2e/recording-opener";

template <class F>
bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The state letter of a process from /proc, or nothing once it is gone.
std::string process_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // getline, not a stream iterator: a process reaped while the file is read
  // fails the read (ESRCH), which the iterator would throw.
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

TEST(DetachedSpawn, StartsWithTheGivenArgumentsAloneAndIsReaped) {
  TempDir dir;
  const fs::path hold = dir.path() / "release";
  // A descriptor of this process that a child would inherit if nothing closed it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);

  runtime::AsyncRuntime rt;
  runtime::process::Command command;
  command.program = kRecorder;
  const std::string link = "https://example.com/a b?$(touch x)&`id`;|'\"";
  command.args = {link};
  command.env = {{"VELMOR_TEST_OPENER_DIR", dir.path().string()},
                 {"VELMOR_TEST_OPENER_HOLD", hold.string()}};
  auto pid = runtime::process::spawn_detached(rt, command);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error().message;

  const fs::path record_path = dir.path() / (std::to_string(*pid) + ".json");
  ASSERT_TRUE(eventually([&] { return fs::exists(record_path); }));
  // It runs on while nobody waits for it.
  EXPECT_EQ(process_state(*pid), "S");
  const auto record = nlohmann::json::parse(read_file(record_path));
  EXPECT_EQ(record["args"], nlohmann::json::array({link}));
  EXPECT_EQ(record["fds"], nlohmann::json::array({0, 1, 2})) << record["targets"].dump();
  EXPECT_EQ(record["targets"]["0"], "/dev/null");
  EXPECT_EQ(record["sid"], *pid);
  EXPECT_NE(record["sid"], ::getsid(0));

  std::ofstream(hold).put('\n');
  // Reaped: no zombie is left behind.
  EXPECT_TRUE(eventually([&] { return process_state(*pid).empty(); }))
      << "state " << process_state(*pid);
}

TEST(DetachedSpawn, AMissingProgramIsTheOperatingSystemsText) {
  runtime::AsyncRuntime rt;
  runtime::process::Command command;
  command.program = "/nonexistent/velmor-opener";
  command.args = {"https://example.com/"};
  auto pid = runtime::process::spawn_detached(rt, command);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message, "no such file or directory (os error 2)");
}

}  // namespace
