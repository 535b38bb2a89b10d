/*
 * Creates the nameless file that holds a downloaded archive and appends to it piece by piece; the
 * open descriptor is the only way to reach the data, so closing it discards the archive.
 */
#include "staged_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "../os_error.hpp"

namespace runtime::updater {

namespace {

namespace fs = std::filesystem;

// mkstemp makes it 0600; unlinked at once, it is only this process's.
Result<UniqueFd> open_unlinked(const fs::path& dir, const std::string& prefix) {
  // mkstemp overwrites the six X's in place, so the string must be writable, and afterwards it
  // holds the real name that unlink needs.
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail("failed to store the update archive: " + platform::system_error(errno));
  UniqueFd owned(fd);
  if (::unlink(pattern.c_str()) != 0) {
    return fail("failed to store the update archive: " + platform::system_error(errno));
  }
  return owned;
}

}  // namespace

Result<StagedFile> StagedFile::create(const fs::path& dir, const std::string& prefix) {
  auto beside = open_unlinked(dir, prefix);
  if (beside) return StagedFile(std::move(*beside));
  std::error_code ec;
  const fs::path system = fs::temp_directory_path(ec);
  // If the fallback fails too, the caller gets the first error, the one about `dir`.
  if (ec) return beside.error();
  auto elsewhere = open_unlinked(system, prefix);
  if (!elsewhere) return beside.error();
  return StagedFile(std::move(*elsewhere));
}

Result<void> StagedFile::append(std::span<const std::uint8_t> bytes) {
  // write may take fewer bytes than asked: if it takes 6 of 10, size_ grows by 6 and the next pass
  // offers the remaining 4. After an error, size_ still counts what was written before it.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to store the update archive: " + platform::system_error(errno));
    }
    size_ += static_cast<std::uint64_t>(n);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace runtime::updater
