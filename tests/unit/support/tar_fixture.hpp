/*
 * Writes the entries through libarchive into a memory buffer and returns just the bytes used. When
 * a step of writing fails, the whole archive is written again from the first entry into a larger
 * buffer.
 */
#pragma once
// Gzip-compressed tar archives made in memory, entry by entry, for the updater's tests.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// Path, mode and link go to libarchive as given. The data is written for File entries only.
struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string data;  // File
  int mode = 0644;
  std::string link;  // Symlink, Hardlink
};

inline std::vector<std::uint8_t> make_tar_gz(const std::vector<TarEntry>& entries,
                                             bool gzip = true) {
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last block of 1 byte means no padding, so the output ends with the archive's own last byte.
  archive_write_set_bytes_in_last_block(a, 1);
  for (;;) {
    // libarchive keeps the addresses of the buffer and the count, so both must stay put until the
    // writer is freed. If opening fails, the count is still 0 and the result is empty.
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) break;
    bool ok = true;
    for (const auto& e : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.path.c_str());
      archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
      switch (e.kind) {
        case TarEntry::Kind::File:
          archive_entry_set_filetype(entry, AE_IFREG);
          // The size goes into the header, so it must be set before the header is written.
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
          break;
        case TarEntry::Kind::Dir:
          archive_entry_set_filetype(entry, AE_IFDIR);
          break;
        case TarEntry::Kind::Symlink:
          archive_entry_set_filetype(entry, AE_IFLNK);
          archive_entry_set_symlink(entry, e.link.c_str());
          break;
        case TarEntry::Kind::Hardlink:
          // A hard link is a regular file entry with a link target; it gets no size or data.
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_hardlink(entry, e.link.c_str());
          break;
        case TarEntry::Kind::CharDevice:
          archive_entry_set_filetype(entry, AE_IFCHR);
          archive_entry_set_rdev(entry, 0x0103);
          break;
        case TarEntry::Kind::Fifo:
          archive_entry_set_filetype(entry, AE_IFIFO);
          break;
      }
      // After a failure the remaining entries are no longer written, but each is still freed.
      ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
      if (ok && e.kind == TarEntry::Kind::File && !e.data.empty()) {
        ok = archive_write_data(a, e.data.data(), e.data.size()) ==
             static_cast<la_ssize_t>(e.data.size());
      }
      archive_entry_free(entry);
    }
    // Closing flushes the compressor and writes the end of the archive, so a lack of room may show
    // only here.
    ok = ok && archive_write_close(a) == ARCHIVE_OK;
    if (ok) break;
    // Too small: start again with room to spare.
    archive_write_free(a);
    a = archive_write_new();
    if (gzip) archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);
    // 1 MiB grows to 4, then 16. Resizing may move the buffer, so the old writer is freed first.
    out.resize(out.size() * 4);
    used = 0;
  }
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace test_support
