#pragma once
// Unpacking a gzip-compressed tar archive from memory into a directory, the
// first path component of every entry dropped.

#include <cstdint>
#include <filesystem>
#include <span>

#include "runtime/result.hpp"

namespace runtime::updater {

// Reads every entry without writing anything: an entry that would land outside
// the target (an absolute path, "..", a symbolic link pointing out or an entry
// reached through one, a hard link to a file the archive has not put there) or
// a device, FIFO or socket fails the whole archive.
Result<void> check_archive(std::span<const std::uint8_t> bytes);

// check_archive, then the entries into `dir` (which exists) with their modes;
// missing parents are made 0777 before the umask.
Result<void> extract_archive(std::span<const std::uint8_t> bytes, const std::filesystem::path& dir);

}  // namespace runtime::updater
