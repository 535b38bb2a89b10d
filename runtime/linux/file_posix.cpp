// Files on POSIX descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "../src/os_error.hpp"
#include "runtime/file.hpp"

namespace runtime::file {

Result<File> File::create(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // An existing file is emptied at once, a new one gets 0666 less the umask, and O_CLOEXEC keeps
    // the descriptor out of programs started later.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(platform::os_error(errno));
  return File(UniqueFd(fd));
}

// NOLINTNEXTLINE(readability-make-member-function-const): it changes the file.
Result<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error(errno));
    }
    // Retrying after a zero-byte write could loop forever, so it counts as an I/O error.
    if (n == 0) return fail(platform::os_error(EIO));
    // A write may be partial: with 4 of 10 bytes taken, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace runtime::file
