// Installing an update: the swap of bundles, its recovery when a step fails,
// the package manager's bundles left alone, and the privileged command's quoting.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>

#include "support/tar_fixture.hpp"
#include "support/temp_dir.hpp"
#include "updater/install.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = runtime::updater;
using test_support::make_tar_gz;
using test_support::TarEntry;
using Kind = TarEntry::Kind;

// The first bytes of an ELF program: this machine's, or another's.
std::string elf_program(bool this_machine = true) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
#if defined(__x86_64__)
  header.e_machine = this_machine ? EM_X86_64 : EM_AARCH64;
#else
  header.e_machine = this_machine ? EM_AARCH64 : EM_X86_64;
#endif
  return {reinterpret_cast<const char*>(&header), sizeof header};
}

const std::string kProgram = "Velmor Desktop.app/Contents/MacOS/velmor-desktop";

std::vector<std::uint8_t> new_bundle_archive() {
  return make_tar_gz(
      {{kProgram, Kind::File, elf_program(), 0755, ""},
       {"Velmor Desktop.app/Contents/Resources/new.txt", Kind::File, "n", 0644, ""}});
}

up::InstallOptions options() {
  up::InstallOptions o;
  o.executable = "velmor-desktop";
  return o;
}

runtime::Result<void> install(const std::vector<std::uint8_t>& archive, const fs::path& bundle,
                              const up::FsOps& ops, const up::PrivilegedMove& privileged) {
  return up::install(up::ArchiveSource{archive}, bundle, options(), ops, privileged);
}

void make_file(const fs::path& path, const std::string& text = "") {
  std::ofstream out(path);
  out << text;
}

fs::path make_old_bundle(const fs::path& folder) {
  fs::path bundle = folder / "Velmor Desktop.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  make_file(bundle / "Contents" / "MacOS" / "velmor-desktop", "old");
  return bundle;
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

const up::PrivilegedMove kNoPrivilege = [](const fs::path&,
                                           const fs::path&) -> runtime::Result<void> {
  ADD_FAILURE() << "the privileged step ran";
  return runtime::fail("no");
};

TEST(UpdaterInstall, SwapsTheBundleAndCleansUp) {
  test_support::TempDir dir;
  const fs::path bundle = make_old_bundle(dir.path());
  fs::permissions(bundle, fs::perms(0755));
  auto r = install(new_bundle_archive(), bundle, up::real_fs(), kNoPrivilege);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), elf_program());
  EXPECT_TRUE(fs::exists(bundle / "Contents/Resources/new.txt"));
  EXPECT_EQ(fs::status(bundle).permissions(), fs::perms(0755));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
}

// The bundle path is exchanged in one step; the two renames are only the
// fallback where the file system refuses the exchange.
TEST(UpdaterInstall, TheSwapIsOneExchangeAndTwoRenamesWhereItIsRefused) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "exchange refused" : "exchange");
    test_support::TempDir dir;
    const fs::path bundle = make_old_bundle(dir.path());
    up::FsOps ops = up::real_fs();
    auto real_rename = ops.rename;
    auto real_exchange = ops.exchange;
    int renames_of_the_bundle = 0;
    int exchanges = 0;
    ops.rename = [&](const fs::path& from, const fs::path& to) {
      if (from == bundle || to == bundle) ++renames_of_the_bundle;
      return real_rename(from, to);
    };
    ops.exchange = [&](const fs::path& a, const fs::path& b) {
      ++exchanges;
      if (refused) return std::make_error_code(std::errc::invalid_argument);
      return real_exchange(a, b);
    };
    auto r = install(new_bundle_archive(), bundle, ops, kNoPrivilege);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(exchanges, 1);
    EXPECT_EQ(renames_of_the_bundle, refused ? 2 : 0);
    EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), elf_program());
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
  }
}

TEST(UpdaterInstall, TheExchangeSwapsTwoTreesAtOnce) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  make_file(dir.path() / "a" / "from-a");
  make_file(dir.path() / "b" / "from-b");
  ASSERT_FALSE(up::exchange_paths(dir.path() / "a", dir.path() / "b"));
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "from-b"));
  EXPECT_TRUE(fs::exists(dir.path() / "b" / "from-a"));
  EXPECT_TRUE(up::exchange_paths(dir.path() / "a", dir.path() / "missing"));
}

// Every way the new tree can fail before the swap leaves the bundle and its
// folder as they were: no temporary folder stays.
TEST(UpdaterInstall, ANewTreeThatCannotRunOrReachTheDiskNeverReplacesTheBundle) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;
    bool sync_fails = false;
  };
  const TarEntry readme{"Velmor Desktop.app/README", Kind::File, "r", 0644, ""};
  const Case cases[] = {
      {"no program", {readme}, "velmor-desktop is missing"},
      {"not executable",
       {readme, {kProgram, Kind::File, elf_program(), 0644, ""}},
       "is not executable"},
      {"a link",
       {readme, {kProgram, Kind::Symlink, "", 0777, "../../README"}},
       "is not a regular file"},
      {"a folder", {readme, {kProgram + "/", Kind::Dir, "", 0755, ""}}, "is not a regular file"},
      {"a script", {{kProgram, Kind::File, "#!/bin/sh\n", 0755, ""}}, "is not an ELF file"},
      {"another machine",
       {{kProgram, Kind::File, elf_program(false), 0755, ""}},
       "is made for another machine"},
      {"the disk refuses the write-through",
       {{kProgram, Kind::File, elf_program(), 0755, ""}},
       "failed to write the update to the disk: Input/output error (os error 5)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path bundle = make_old_bundle(dir.path());
    up::FsOps ops = up::real_fs();
    if (c.sync_fails) {
      ops.sync_tree = [](const fs::path&) -> runtime::Result<void> {
        return runtime::fail(
            "failed to write the update to the disk: Input/output error (os error 5)");
      };
    }
    ops.exchange = [](const fs::path&, const fs::path&) {
      ADD_FAILURE() << "the swap ran";
      return std::make_error_code(std::errc::io_error);
    };
    auto r = install(make_tar_gz(c.entries), bundle, ops, kNoPrivilege);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), "old");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
  }
}

// What an interrupted installation left: the old bundle moved aside comes back
// when nothing is in its place, and every leftover goes, read-only ones too.
TEST(UpdaterInstall, LeftoversOfAnInterruptedInstallAreCleanedUp) {
  test_support::TempDir dir;
  const fs::path aside = dir.path() / ".Velmor Desktop.app.old-a1b2c3";
  make_old_bundle(aside);
  const fs::path half = dir.path() / ".Velmor Desktop.app.new-d4e5f6";
  fs::create_directories(half / "Contents");
  make_file(half / "Contents" / "partial");
  fs::permissions(half, fs::perms(0555));
  make_file(dir.path() / "unrelated");
  const fs::path bundle = dir.path() / "Velmor Desktop.app";

  // A refused update still puts the old bundle back.
  auto refused = install(make_tar_gz({{"Velmor Desktop.app/README", Kind::File, "r", 0644, ""}}),
                         bundle, up::real_fs(), kNoPrivilege);
  ASSERT_FALSE(refused);
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), "old");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"Velmor Desktop.app", "unrelated"}));

  fs::create_directories(half);
  auto r = install(new_bundle_archive(), bundle, up::real_fs(), kNoPrivilege);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), elf_program());
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"Velmor Desktop.app", "unrelated"}));
}

// Where the install folder takes no new folder and no privileged mover exists,
// the error says so, and nothing is left behind.
TEST(UpdaterInstall, AnUnwritableInstallFolderWithoutAPrivilegedMoverIsAClearError) {
  test_support::TempDir dir;
  const fs::path bundle = make_old_bundle(dir.path());
  up::FsOps ops = up::real_fs();
  auto real_make = ops.make_temp_dir;
  ops.make_temp_dir = [&](const fs::path& parent, const std::string& prefix, fs::path& made) {
    if (parent == dir.path()) return std::make_error_code(std::errc::read_only_file_system);
    return real_make(parent, prefix, made);
  };
  auto r = install(new_bundle_archive(), bundle, ops, up::PrivilegedMove());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot write the install folder " + dir.path().string() +
                                   ": Read-only file system (os error 30)");
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), "old");

  // With one, the new tree goes to it from the system's temporary folder.
  fs::path offered;
  auto accepting = [&](const fs::path& b, const fs::path& n) -> runtime::Result<void> {
    offered = n;
    EXPECT_NE(n.parent_path(), dir.path());
    fs::remove_all(b);
    fs::rename(n, b);
    return {};
  };
  auto moved = install(new_bundle_archive(), bundle, ops, accepting);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_FALSE(fs::exists(offered));
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), elf_program());
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
}

TEST(UpdaterInstall, AFailedFinalMovePutsTheOldBundleBack) {
  test_support::TempDir dir;
  const fs::path bundle = make_old_bundle(dir.path());
  up::FsOps ops = up::real_fs();
  ops.exchange = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::invalid_argument);
  };
  auto real_rename = ops.rename;
  ops.rename = [&](const fs::path& from, const fs::path& to) {
    // The new bundle's move into place fails; every other move works.
    if (to == bundle && from.filename() != "Velmor Desktop.app") {
      return std::make_error_code(std::errc::io_error);
    }
    return real_rename(from, to);
  };
  auto r = install(new_bundle_archive(), bundle, ops, kNoPrivilege);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("os error 5"), std::string::npos) << r.error().message;
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), "old");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
}

TEST(UpdaterInstall, APermissionRefusalTriesThePrivilegedStepAndKeepsTheOldBundle) {
  test_support::TempDir dir;
  const fs::path bundle = make_old_bundle(dir.path());
  fs::permissions(bundle, fs::perms(0555));
  up::FsOps ops = up::real_fs();
  ops.exchange = [&](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  int asked = 0;
  fs::path offered;
  auto refusing = [&](const fs::path& b, const fs::path& n) -> runtime::Result<void> {
    ++asked;
    EXPECT_EQ(b, bundle);
    EXPECT_TRUE(fs::exists(n / "Contents/Resources/new.txt"));
    offered = n;
    return runtime::fail("the user cancelled");
  };
  auto r = install(new_bundle_archive(), bundle, ops, refusing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to move the new app into place");
  EXPECT_EQ(asked, 1);
  // Given the old bundle's read-only mode for the move, still removed after the refusal.
  EXPECT_FALSE(fs::exists(offered));
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), "old");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
}

TEST(UpdaterInstall, RefusalsBeforeAnyMoveLeaveEverythingAsItWas) {
  test_support::TempDir dir;
  const fs::path bundle = make_old_bundle(dir.path());
  auto bad = make_tar_gz(
      {{"B.app/x", Kind::File, "x", 0644, ""}, {"B.app/../../x", Kind::File, "x", 0644, ""}});
  EXPECT_FALSE(install(bad, bundle, up::real_fs(), kNoPrivilege));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});

  fs::create_directories(bundle / "Contents" / "Resources");
  make_file(bundle / "Contents" / "Resources" / std::string(up::kPackageManagerMarker));
  auto r = install(new_bundle_archive(), bundle, up::real_fs(), kNoPrivilege);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("package manager"), std::string::npos);
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), "old");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
}

// Reads an AppleScript string literal back, as AppleScript would.
std::string applescript_literal(std::string_view script, std::string_view before) {
  std::size_t at = script.find(before);
  EXPECT_NE(at, std::string_view::npos);
  at += before.size();
  EXPECT_EQ(script[at], '"');
  std::string out;
  for (++at; at < script.size() && script[at] != '"'; ++at) {
    char c = script[at];
    EXPECT_NE(c, '\n') << "a raw line break in the literal";
    if (c == '\\') {
      c = script[++at];
      c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    out += c;
  }
  EXPECT_EQ(script.substr(at + 1), " with administrator privileges");
  return out;
}

TEST(UpdaterInstall, PrivilegedCommandsCarryPathsAsWholeWords) {
  const std::string awkward[] = {"it's",    "two words",      "back\\slash", "line\nbreak",
                                 "q\"uote", "$(touch pwned)", "`x`;rm -rf ~"};
  for (const auto& name : awkward) {
    SCOPED_TRACE(name);
    test_support::TempDir dir;
    const fs::path bundle = dir.path() / (name + " Velmor.app");
    const fs::path fresh = dir.path() / (name + ".new");
    fs::create_directories(bundle);
    fs::create_directories(fresh);
    make_file(bundle / "old");
    make_file(fresh / "new");

    // The shell command the AppleScript would run, run here by /bin/sh.
    const std::string script = up::move_applescript(bundle, fresh);
    const std::string command = applescript_literal(script, "do shell script ");
    ASSERT_EQ(up::run_and_wait({"/bin/sh", "-c", command}).value(), 0) << command;
    EXPECT_TRUE(fs::exists(bundle / "new"));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{bundle.filename()});

    // The Linux form: an argument vector whose script takes the paths as $1 and $2.
    auto argv = up::privileged_command("linux", bundle, fresh);
    ASSERT_EQ(argv.size(), 7U);
    EXPECT_EQ(argv[0], "pkexec");
    EXPECT_EQ(argv[5], bundle.string());
    EXPECT_EQ(argv[6], fresh.string());
    fs::create_directories(fresh);
    make_file(fresh / "newer");
    argv.erase(argv.begin());
    ASSERT_EQ(up::run_and_wait(argv).value(), 0);
    EXPECT_TRUE(fs::exists(bundle / "newer"));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{bundle.filename()});
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
  }
}

// The program ignores SIGPIPE; the privileged helper's shell must not inherit
// that, nor any descriptor of the program's.
TEST(UpdaterInstall, TheCommandGetsDefaultSignalsAndNoDescriptorOfOurs) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  const std::string fd = "/proc/self/fd/" + std::to_string(leaked);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no signal ignored", "exec grep -q '^SigIgn:[[:space:]]*0*$' /proc/self/status"},
      {"no descriptor past the standard three", "test ! -e " + fd},
  };
  for (const auto& [what, script] : cases) {
    EXPECT_EQ(up::run_and_wait({"/bin/sh", "-c", script}).value(), 0) << what;
  }
  ::close(leaked);
  sigaction(SIGPIPE, &before, nullptr);
}

TEST(UpdaterInstall, ThePrivilegedScriptPutsTheOldBundleBackWhenTheNewOneCannotGo) {
  test_support::TempDir dir;
  const fs::path bundle = dir.path() / "A.app";
  fs::create_directories(bundle);
  make_file(bundle / "old");
  auto argv = up::privileged_command("linux", bundle, dir.path() / "missing");
  argv.erase(argv.begin());
  EXPECT_NE(up::run_and_wait(argv).value(), 0);
  EXPECT_TRUE(fs::exists(bundle / "old"));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"A.app"});
  EXPECT_EQ(up::shell_word("it's"), "'it'\\''s'");
}

}  // namespace
