// Unpacking update archives: the first component dropped, modes kept, and
// every entry that would land outside the target refused before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/tar_fixture.hpp"
#include "support/temp_dir.hpp"
#include "updater/archive.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::make_tar_gz;
using test_support::TarEntry;
using Kind = TarEntry::Kind;

int mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(UpdaterArchive, UnpacksBelowTheFirstComponentWithModes) {
  test_support::TempDir dir;
  auto bytes = make_tar_gz({
      {"Velmor Desktop.app/", Kind::Dir, "", 0755, ""},
      {"Velmor Desktop.app/Contents/MacOS/velmor-desktop", Kind::File, "#!/bin/sh\n", 0755, ""},
      {"Velmor Desktop.app/Contents/Resources/notes.txt", Kind::File, "new", 0600, ""},
      {"Velmor Desktop.app/Contents/Resources/current", Kind::Symlink, "", 0777, "notes.txt"},
      {"Velmor Desktop.app/Contents/Resources/twin", Kind::Hardlink, "", 0600,
       "Velmor Desktop.app/Contents/Resources/notes.txt"},
  });
  const mode_t old_mask = ::umask(022);
  auto r = runtime::updater::extract_archive(bytes, dir.path());
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().message;
  const fs::path res = dir.path() / "Contents" / "Resources";
  EXPECT_EQ(test_support::read_file(dir.path() / "Contents/MacOS/velmor-desktop"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(dir.path() / "Contents/MacOS/velmor-desktop"), 0755);
  EXPECT_EQ(mode_of(res / "notes.txt"), 0600);
  EXPECT_EQ(fs::read_symlink(res / "current"), "notes.txt");
  EXPECT_TRUE(fs::equivalent(res / "twin", res / "notes.txt"));
  // Parents the archive does not list: 0777 before the umask.
  EXPECT_EQ(mode_of(dir.path() / "Contents"), 0755);
  EXPECT_FALSE(fs::exists(dir.path() / "Velmor Desktop.app"));
}

TEST(UpdaterArchive, RefusesEntriesThatLeaveTheTargetAndWritesNothing) {
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  };
  const TarEntry good{"B.app/Contents/a.txt", Kind::File, "a", 0644, ""};
  const Case cases[] = {
      {{good, {"/etc/B.app/x", Kind::File, "x", 0644, ""}}, "has an absolute path"},
      {{good, {"B.app/../../x", Kind::File, "x", 0644, ""}}, "points outside the target"},
      {{good, {"B.app/Contents/../../../x", Kind::File, "x", 0644, ""}},
       "points outside the target"},
      {{good, {"B.app/l", Kind::Symlink, "", 0777, "../../etc"}},
       "symbolic link that points outside"},
      {{good, {"B.app/l", Kind::Symlink, "", 0777, "/etc/passwd"}},
       "symbolic link that points outside"},
      {{good, {"B.app/Contents/l", Kind::Symlink, "", 0777, "../.."}},
       "symbolic link that points outside"},
      // Through an inside link to an outside place: the second entry goes through the first.
      {{good,
        {"B.app/d", Kind::Symlink, "", 0777, "."},
        {"B.app/d/x", Kind::Symlink, "", 0777, ".."}},
       "lies behind a symbolic link"},
      {{good, {"B.app/h", Kind::Hardlink, "", 0644, "/etc/passwd"}}, "has an absolute path"},
      {{good, {"B.app/h", Kind::Hardlink, "", 0644, "B.app/missing"}},
       "hard link to a file outside"},
      {{good, {"B.app/h", Kind::Hardlink, "", 0644, "../x"}}, "points outside the target"},
      {{good, {"B.app/tty", Kind::CharDevice, "", 0644, ""}}, "device or other special file"},
      {{good, {"B.app/fifo", Kind::Fifo, "", 0644, ""}}, "device or other special file"},
      {{{"B.app/", Kind::Dir, "", 0755, ""}}, "holds no files"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto bytes = make_tar_gz(c.entries);
    auto r = runtime::updater::extract_archive(bytes, dir.path());
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.error;
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x"));
  }
}

TEST(UpdaterArchive, RefusesWhatIsNotAGzipTar) {
  test_support::TempDir dir;
  const std::string text = "not an archive";
  std::vector<std::uint8_t> junk(text.begin(), text.end());
  EXPECT_FALSE(runtime::updater::extract_archive(junk, dir.path()));
  auto plain = make_tar_gz({{"B.app/a", Kind::File, "a", 0644, ""}}, false);
  auto r = runtime::updater::extract_archive(plain, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the update archive is not a gzip-compressed tar archive");
  auto gz = make_tar_gz({{"B.app/a", Kind::File, std::string(100000, 'x'), 0644, ""}});
  gz.resize(gz.size() / 2);
  EXPECT_FALSE(runtime::updater::extract_archive(gz, dir.path()));
}

}  // namespace
