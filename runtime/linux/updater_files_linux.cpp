// The updater's file steps that only the platform knows: the atomic exchange
// of two paths and the check that a file is a program of this machine.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../src/os_error.hpp"
#include "../src/updater/install.hpp"

namespace runtime::updater {

namespace {

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#else
#error "the updater knows no ELF machine for this architecture"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The byte order is part of the match because check_program_file compares e_machine as a native
// integer, which is meaningful only for a file in this machine's order.
constexpr unsigned char kData = ELFDATA2LSB;
#else
constexpr unsigned char kData = ELFDATA2MSB;
#endif

std::string not_a_program(const std::filesystem::path& path, const std::string& why) {
  return "the update holds no program that can run here: " + path.string() + " " + why;
}

}  // namespace

// Both paths must exist and lie on one filesystem. The kernel swaps them in one step, so neither
// name is ever absent; on failure both stay as they were and the errno comes back as the error
// code.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return {errno, std::generic_category()};
}

Result<void> check_program_file(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test below even when
  // its target is a valid program.
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(not_a_program(path, "is missing: " + platform::os_error(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(not_a_program(path, "is not a regular file"));
  if ((st.st_mode & S_IXUSR) == 0) return fail(not_a_program(path, "is not executable"));
  // O_NOFOLLOW makes the open fail if a link has taken the path's place since lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(not_a_program(path, "cannot be read: " + platform::os_error(errno)));
  Elf64_Ehdr header{};
  const ssize_t n = ::pread(fd, &header, sizeof header, 0);
  ::close(fd);
  // A file shorter than the 64-byte header gives a short read and is refused here, before its
  // zero-filled fields are judged.
  const bool elf =
      n == static_cast<ssize_t>(sizeof header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
  if (!elf) return fail(not_a_program(path, "is not an ELF file"));
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != kData ||
      header.e_machine != kMachine) {
    return fail(not_a_program(path, "is made for another machine"));
  }
  return {};
}

}  // namespace runtime::updater
