#pragma once
// Unpacking a gzip-compressed tar archive into a directory, the first path
// component of every entry dropped.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>

#include "runtime/result.hpp"

namespace runtime::updater {

// Where the archive's bytes are: in memory, or in an open file read from its start.
struct ArchiveSource {
  std::span<const std::uint8_t> bytes;
  int fd = -1;  // used when not negative
};

// The most the unpacked files may hold together (their sizes as the archive
// states them, holes of sparse files included).
struct ArchiveLimits {
  std::uint64_t max_unpacked = std::numeric_limits<std::uint64_t>::max();
};

// Reads every entry without writing anything: an entry that would land outside
// the target (an absolute path, "..", an entry reached through a symbolic link,
// a hard link to a file the archive has not put there), a symbolic link that,
// resolved against the tree the archive builds (through other links, ".." after
// a link), leads outside it, a device, FIFO or socket, or files larger together
// than the limit fail the whole archive.
Result<void> check_archive(ArchiveSource source, const ArchiveLimits& limits = {});
Result<void> check_archive(std::span<const std::uint8_t> bytes);

// check_archive, then the entries into `dir` (which exists) with their modes;
// missing parents are made 0777 before the umask. A failed or short write, or
// any warning of the writer on an entry's data or its end, fails it with the
// system's text.
Result<void> extract_archive(ArchiveSource source, const std::filesystem::path& dir,
                             const ArchiveLimits& limits = {});
Result<void> extract_archive(std::span<const std::uint8_t> bytes, const std::filesystem::path& dir);

}  // namespace runtime::updater
