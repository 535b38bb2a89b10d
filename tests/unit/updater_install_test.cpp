// Installing an update: the swap of bundles, its recovery when a step fails,
// the package manager's bundles left alone, and the privileged command's quoting.
#include <gtest/gtest.h>

#include <algorithm>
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

std::vector<std::uint8_t> new_bundle_archive() {
  return make_tar_gz(
      {{"Velmor Desktop.app/Contents/MacOS/velmor-desktop", Kind::File, "new", 0755, ""},
       {"Velmor Desktop.app/Contents/Resources/new.txt", Kind::File, "n", 0644, ""}});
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
  auto r = up::install(new_bundle_archive(), bundle, up::real_fs(), kNoPrivilege);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), "new");
  EXPECT_TRUE(fs::exists(bundle / "Contents/Resources/new.txt"));
  EXPECT_EQ(fs::status(bundle).permissions(), fs::perms(0755));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
}

TEST(UpdaterInstall, AFailedFinalMovePutsTheOldBundleBack) {
  test_support::TempDir dir;
  const fs::path bundle = make_old_bundle(dir.path());
  up::FsOps ops = up::real_fs();
  auto real_rename = ops.rename;
  ops.rename = [&](const fs::path& from, const fs::path& to) {
    // The new bundle's move into place fails; every other move works.
    if (to == bundle && from.filename() != "Velmor Desktop.app") {
      return std::make_error_code(std::errc::io_error);
    }
    return real_rename(from, to);
  };
  auto r = up::install(new_bundle_archive(), bundle, ops, kNoPrivilege);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("os error 5"), std::string::npos) << r.error().message;
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), "old");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
}

TEST(UpdaterInstall, APermissionRefusalTriesThePrivilegedStepAndKeepsTheOldBundle) {
  test_support::TempDir dir;
  const fs::path bundle = make_old_bundle(dir.path());
  up::FsOps ops = up::real_fs();
  auto real_rename = ops.rename;
  ops.rename = [&](const fs::path& from, const fs::path& to) {
    if (from == bundle) return std::make_error_code(std::errc::permission_denied);
    return real_rename(from, to);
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
  auto r = up::install(new_bundle_archive(), bundle, ops, refusing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to move the new app into place");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(fs::exists(offered));
  EXPECT_EQ(test_support::read_file(bundle / "Contents/MacOS/velmor-desktop"), "old");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});
}

TEST(UpdaterInstall, RefusalsBeforeAnyMoveLeaveEverythingAsItWas) {
  test_support::TempDir dir;
  const fs::path bundle = make_old_bundle(dir.path());
  auto bad = make_tar_gz(
      {{"B.app/x", Kind::File, "x", 0644, ""}, {"B.app/../../x", Kind::File, "x", 0644, ""}});
  EXPECT_FALSE(up::install(bad, bundle, up::real_fs(), kNoPrivilege));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Velmor Desktop.app"});

  fs::create_directories(bundle / "Contents" / "Resources");
  make_file(bundle / "Contents" / "Resources" / std::string(up::kPackageManagerMarker));
  auto r = up::install(new_bundle_archive(), bundle, up::real_fs(), kNoPrivilege);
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
