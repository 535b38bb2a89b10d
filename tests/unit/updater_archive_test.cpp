// Unpacking update archives: the first component dropped, modes kept, and
// every entry that would land outside the target refused before anything is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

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
      // The refusal names the entry, not where it points.
      {{good, {"B.app/h", Kind::Hardlink, "", 0644, "/etc/passwd"}},
       "entry `B.app/h` is a hard link to a file outside"},
      {{good, {"B.app/h", Kind::Hardlink, "", 0644, "B.app/missing"}},
       "entry `B.app/h` is a hard link to a file outside"},
      {{good, {"B.app/h", Kind::Hardlink, "", 0644, "../x"}},
       "entry `B.app/h` is a hard link to a file outside"},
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

// Links are followed as the finished tree will resolve them: through other
// links, ".." after a link, links made before or after the ones they go through.
TEST(UpdaterArchive, RefusesLinkChainsThatResolveOutsideTheTree) {
  const TarEntry exe{"B.app/Contents/MacOS/p", Kind::File, "p", 0755, ""};
  std::vector<TarEntry> chain = {exe, {"B.app/l1", Kind::Symlink, "", 0777, "."}};
  for (int n = 2; n <= 6; ++n) {
    chain.push_back({"B.app/l" + std::to_string(n), Kind::Symlink, "", 0777,
                     "l" + std::to_string(n - 1) + "/.."});
  }
  chain.push_back(
      {"B.app/Contents/Resources/secret", Kind::Symlink, "", 0777, "../../l6/victim/secret.txt"});
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
  };
  const Case outside[] = {
      {"the reported chain", chain},
      {"dot-dot after a link to a subfolder",
       {exe,
        {"B.app/c", Kind::Symlink, "", 0777, "Contents/MacOS"},
        {"B.app/x", Kind::Symlink, "", 0777, "c/../../.."}}},
      {"a link used before it is made",
       {exe,
        {"B.app/a", Kind::Symlink, "", 0777, "b/.."},
        {"B.app/b", Kind::Symlink, "", 0777, ".."}}},
      {"a loop",
       {exe, {"B.app/a", Kind::Symlink, "", 0777, "b"}, {"B.app/b", Kind::Symlink, "", 0777, "a"}}},
  };
  for (const auto& c : outside) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    auto r = runtime::updater::extract_archive(make_tar_gz(c.entries), dir.path());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("symbolic link that points outside"), std::string::npos)
        << r.error().message;
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // Chains that stay inside are kept.
  test_support::TempDir dir;
  auto r = runtime::updater::extract_archive(
      make_tar_gz({exe,
                   {"B.app/Contents/cur", Kind::Symlink, "", 0777, "MacOS"},
                   {"B.app/Contents/Resources/p", Kind::Symlink, "", 0777, "../cur/../cur/p"},
                   {"B.app/top", Kind::Symlink, "", 0777, "Contents/Resources/p"}}),
      dir.path());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test_support::read_file(dir.path() / "top"), "p");
}

TEST(UpdaterArchive, RefusesFilesLargerTogetherThanTheLimit) {
  const runtime::updater::ArchiveLimits limits{1000};
  struct Case {
    std::vector<TarEntry> entries;
    bool fits;
  };
  const Case cases[] = {
      {{{"B.app/a", Kind::File, std::string(1000, 'a'), 0644, ""}}, true},
      {{{"B.app/a", Kind::File, std::string(1001, 'a'), 0644, ""}}, false},
      {{{"B.app/a", Kind::File, std::string(600, 'a'), 0644, ""},
        {"B.app/b", Kind::File, std::string(600, 'b'), 0644, ""}},
       false},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const auto bytes = make_tar_gz(c.entries);
    auto r = runtime::updater::extract_archive(runtime::updater::ArchiveSource{bytes}, dir.path(),
                                               limits);
    EXPECT_EQ(r.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(r.error().message,
                "the update archive unpacks to more than the limit of 1000 bytes");
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
}

// A write that the system cuts short (here the file-size limit, as a full disk
// would) fails the unpacking with the system's text instead of leaving a short file.
TEST(UpdaterArchive, AFailedWriteFailsTheUnpackingWithTheSystemsText) {
  test_support::TempDir dir;
  const auto bytes = make_tar_gz(
      {{"B.app/Contents/MacOS/p", Kind::File, std::string(std::size_t{3} << 20U, 'x'), 0755, ""}});
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = std::size_t{1} << 20U;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = runtime::updater::extract_archive(bytes, dir.path());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(r) << "a file cut at 1 MiB was taken for the whole";
  EXPECT_NE(r.error().message.find("File too large (os error 27)"), std::string::npos)
      << r.error().message;
}

TEST(UpdaterArchive, ReadsFromAnOpenFileFromItsStart) {
  test_support::TempDir dir;
  const auto bytes = make_tar_gz({{"B.app/a", Kind::File, "a", 0644, ""}});
  const fs::path file = dir.path() / "archive";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  }
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 0, SEEK_END);
  fs::create_directory(dir.path() / "out");
  auto r = runtime::updater::extract_archive(runtime::updater::ArchiveSource{{}, fd},
                                             dir.path() / "out");
  ::close(fd);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test_support::read_file(dir.path() / "out" / "a"), "a");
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
