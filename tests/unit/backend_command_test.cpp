// The backend's launch command: where the executable lies, where it runs, the
// search path it gets and the variables that override the inherited ones.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/command.hpp"
#include "runtime/app.hpp"
#include "runtime/log.hpp"
#include "runtime/process.hpp"
#include "support/headless_app.hpp"
#include "support/process_events.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;

namespace fs = std::filesystem;
using app_lib::backend::command::backend_command;
using app_lib::backend::command::build_command;
using runtime::process::Command;

void write_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A resource folder R with R/binaries/velmor-backend/velmor-backend, and a log to read.
class LaunchCommand : public testing::Test {
 protected:
  void SetUp() override {
    resources_ = dir_.path() / "Velmor Desktop.app" / "Contents" / "Resources";
    backend_dir_ = resources_ / "binaries" / "velmor-backend";
    program_ = backend_dir_ / "velmor-backend";
    write_executable(program_, "#!/bin/sh\nenv\n");
    log_ = dir_.path() / "logs" / "velmor-desktop.log";
    ASSERT_TRUE(runtime::log::install({.threshold = runtime::log::Level::Info,
                                       .to_stdout = false,
                                       .file = log_,
                                       .max_file_size = 0}));
  }

  [[nodiscard]] runtime::Result<Command> build(const std::optional<std::string>& path_env) const {
    return build_command(resources_, path_env);
  }

  [[nodiscard]] const fs::path& scratch() const { return dir_.path(); }
  [[nodiscard]] const fs::path& resources() const { return resources_; }
  [[nodiscard]] const fs::path& backend_dir() const { return backend_dir_; }
  [[nodiscard]] const fs::path& program() const { return program_; }
  [[nodiscard]] std::string log_text() const { return read_file(log_); }

 private:
  TempDir dir_;
  fs::path resources_;
  fs::path backend_dir_;
  fs::path program_;
  fs::path log_;
};

std::string env_value(const Command& command, const std::string& name) {
  for (const auto& [key, value] : command.env) {
    if (key == name) return value;
  }
  return "<unset>";
}

TEST_F(LaunchCommand, RunsTheBundledExecutableInItsOwnDirectory) {
  const runtime::Result<Command> command = build("/usr/bin:/bin");
  ASSERT_TRUE(command) << command.error().message;
  EXPECT_EQ(command->program, program());
  EXPECT_EQ(command->cwd, backend_dir());
  EXPECT_TRUE(command->args.empty());
  EXPECT_TRUE(command->own_process_group);
  EXPECT_NE(log_text().find("[app_lib::backend::command][INFO] [backend] packaged command: " +
                            program().string() + " cwd=" + backend_dir().string() + "\n"),
            std::string::npos)
      << log_text();
}

TEST_F(LaunchCommand, SetsTheSevenVariablesInOrderPathFirst) {
  const runtime::Result<Command> command = build("/usr/bin:/bin");
  ASSERT_TRUE(command) << command.error().message;
  const std::vector<std::pair<std::string, std::string>> expected{
      {"PATH", backend_dir().string() + ":/usr/bin:/bin"},
      {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONFAULTHANDLER", "1"},
      {"MIREVALDEN_DESKTOP_APP", "1"},
      {"VELMOR_ENV", "prod"},
  };
  EXPECT_EQ(command->env, expected);
}

struct PathCase {
  const char* name;
  std::optional<std::string> app_path;
  std::string after_cwd;  // what follows the working directory in the backend's PATH
};

class SearchPath : public LaunchCommand, public testing::WithParamInterface<PathCase> {};

TEST_P(SearchPath, PutsTheBackendDirectoryFirst) {
  const PathCase& c = GetParam();
  const runtime::Result<Command> command = build(c.app_path);
  ASSERT_TRUE(command) << command.error().message;
  EXPECT_EQ(env_value(*command, "PATH"), backend_dir().string() + c.after_cwd);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SearchPath,
    testing::Values(PathCase{"two_entries", "/usr/bin:/bin", ":/usr/bin:/bin"},
                    PathCase{"no_path", std::nullopt, ""}, PathCase{"empty_path", "", ":"},
                    PathCase{"inner_empty_entry", "/usr/bin::/bin", ":/usr/bin::/bin"},
                    PathCase{"leading_empty_entry", ":/bin", "::/bin"},
                    PathCase{"trailing_empty_entry", "/bin:", ":/bin:"},
                    PathCase{"unicode_entry", "/opt/\xC3\xA9t\xC3\xA9", ":/opt/\xC3\xA9t\xC3\xA9"}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(LaunchCommand, RefusesAPathThatIsNotUtf8) {
  const runtime::Result<Command> command = build("/usr/bin:/opt/\xFF/bin");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, "backend PATH contains non-Unicode data");
}

TEST_F(LaunchCommand, AcceptsASymbolicLinkToAFile) {
  const fs::path real = scratch() / "elsewhere" / "backend-real";
  write_executable(real, "#!/bin/sh\n");
  fs::remove(program());
  fs::create_symlink(real, program());
  const runtime::Result<Command> command = build("/bin");
  ASSERT_TRUE(command) << command.error().message;
  EXPECT_EQ(command->program, program());
}

struct Missing {
  const char* name;
  void (*make)(const fs::path& program, const fs::path& scratch);
};

class NotAFile : public LaunchCommand, public testing::WithParamInterface<Missing> {};

TEST_P(NotAFile, IsNotFoundAndNotLogged) {
  fs::remove(program());
  GetParam().make(program(), scratch());
  const runtime::Result<Command> command = build("/bin");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, "backend executable not found at " + program().string());
  EXPECT_EQ(log_text().find("packaged command"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NotAFile,
    testing::Values(Missing{"absent", [](const fs::path&, const fs::path&) {}},
                    Missing{"directory",
                            [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
                    Missing{"link_to_directory",
                            [](const fs::path& p, const fs::path& scratch) {
                              fs::create_directory(scratch / "a-directory");
                              fs::create_directory_symlink(scratch / "a-directory", p);
                            }},
                    Missing{"dangling_link",
                            [](const fs::path& p, const fs::path& scratch) {
                              fs::create_symlink(scratch / "nothing-here", p);
                            }}),
    [](const testing::TestParamInfo<Missing>& info) { return std::string(info.param.name); });

TEST_F(LaunchCommand, ColonInTheResourcePathFailsTheJoin) {
  const fs::path resources = scratch() / "odd:name" / "Resources";
  const fs::path program = resources / "binaries" / "velmor-backend" / "velmor-backend";
  write_executable(program, "#!/bin/sh\n");
  const runtime::Result<Command> command = build_command(resources, std::string("/bin"));
  ASSERT_FALSE(command);
  EXPECT_TRUE(command.error().message.starts_with("failed to join backend PATH entries: "))
      << command.error().message;
  EXPECT_NE(command.error().message.find(program.parent_path().string()), std::string::npos)
      << command.error().message;
  EXPECT_EQ(command.error().message.find('\n'), std::string::npos);
}

TEST_F(LaunchCommand, ReportsTheResourceDirectoryFailure) {
  const runtime::Result<Command> command =
      build_command(runtime::fail("no bundle around the executable"), std::string("/bin"));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message,
            "failed to resolve resource directory: no bundle around the executable");
}

// Environment variables a test sets on the whole process, restored afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv(ScopedEnv&&) = delete;
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::map<std::string, std::string> parse_env(const std::string& output) {
  std::map<std::string, std::string> env;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

TEST_F(LaunchCommand, TheBackendSeesTheTableWhateverTheEnvironmentHolds) {
  ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("PYTHONUTF8", "0");
  env.set("PYTHONIOENCODING", "latin-1");
  env.set("PYTHONUNBUFFERED", "0");
  env.set("PYTHONFAULTHANDLER", "0");
  env.set("MIREVALDEN_DESKTOP_APP", "0");
  env.set("VELMOR_ENV", "dev");
  env.set("VELMOR_COMMAND_TEST_INHERITED", "kept");

  runtime::Paths paths;
  paths.resource_dir = [dir = resources()]() -> runtime::Result<fs::path> { return dir; };
  runtime::Builder builder;
  test_support::HeadlessApp app = test_support::build_headless(builder, {}, paths);
  runtime::Result<Command> command = backend_command(app);
  ASSERT_TRUE(command) << command.error().message;

  // The executable prints its environment.
  runtime::Result<runtime::process::Spawned> spawned =
      runtime::process::spawn(app.async(), *command);
  ASSERT_TRUE(spawned) << spawned.error().message;
  std::string output;
  const std::vector<std::string> entries = test_support::collect(spawned->events);
  for (const std::string& entry : entries) {
    if (entry.starts_with("out:")) output += entry.substr(4);
  }
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "exit:0");

  const std::map<std::string, std::string> seen = parse_env(output);
  const std::map<std::string, std::string> expected{
      {"PATH", backend_dir().string() + ":/usr/bin:/bin"},
      {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"PYTHONUNBUFFERED", "1"},
      {"PYTHONFAULTHANDLER", "1"},
      {"MIREVALDEN_DESKTOP_APP", "1"},
      {"VELMOR_ENV", "prod"},
      {"VELMOR_COMMAND_TEST_INHERITED", "kept"},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_EQ(seen.count(name), 1U) << name << "\n" << output;
    EXPECT_EQ(seen.at(name), value) << name;
  }
}

}  // namespace
