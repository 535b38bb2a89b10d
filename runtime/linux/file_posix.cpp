// Files on POSIX descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "../src/os_error.hpp"
#include "runtime/file.hpp"

namespace runtime::file {

Result<File> File::create(const std::filesystem::path& path) {
  // The system would end the name at a nul and write another file.
  if (path.native().find('\0') != std::string::npos) return fail(platform::os_error(EINVAL));
  // Never blocks: a FIFO without a reader is ENXIO at once, with one it opens
  // and is refused below, like every other file that is not a regular one.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENXIO) return fail(std::string(not_regular));
  if (fd < 0) return fail(platform::os_error(errno));
  UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(owned.get(), &info) != 0) return fail(platform::os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail(std::string(not_regular));
  const int flags = ::fcntl(owned.get(), F_GETFL);
  if (flags >= 0) ::fcntl(owned.get(), F_SETFL, flags & ~O_NONBLOCK);
  return File(std::move(owned));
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
