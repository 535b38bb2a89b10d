/*
 * Checks a gzip-compressed tar archive held in memory and writes it to a directory through
 * libarchive, called by way of the ArchiveApi table. The check and the extraction share one walk,
 * which opens a reader, passes each entry through check_entry and hands the accepted ones to a
 * callback. Extraction goes over the bytes twice: the first pass writes nothing, so an entry
 * refused late in the archive leaves the directory untouched. The sets of file and symlink paths
 * belong to a single walk and fill in archive order, so an entry is judged only by those before
 * it.
 */
#include "archive.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive_api.hpp"

namespace runtime::updater {

namespace {

namespace fs = std::filesystem;

// Carries the table because the free function is a loaded pointer, not a linked symbol. unique_ptr
// skips its deleter for a null pointer, so `la` must be set only when there is an archive to free.
struct ReadDeleter {
  const ArchiveApi* la = nullptr;
  void operator()(archive* a) const { la->archive_read_free(a); }
};
struct WriteDeleter {
  const ArchiveApi* la = nullptr;
  void operator()(archive* a) const { la->archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

// The text belongs to the archive handle, so it is copied into the result before the handle is
// freed. libarchive gives null when it has recorded no error.
std::string message_of(const ArchiveApi& la, archive* a, const char* what) {
  const char* text = la.archive_error_string(a);
  return std::string(what) + ": " + (text != nullptr ? text : "unknown error");
}

Result<Reader> open_reader(const ArchiveApi& la, std::span<const std::uint8_t> bytes) {
  Reader reader(la.archive_read_new(), ReadDeleter{&la});
  if (!reader) return fail("failed to read the update archive: out of memory");
  la.archive_read_support_filter_gzip(reader.get());
  la.archive_read_support_format_tar(reader.get());
  // libarchive reads straight from this memory and keeps no copy, so the caller's bytes must
  // outlive the reader.
  if (la.archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(message_of(la, reader.get(), "failed to read the update archive"));
  }
  return reader;
}

using Parts = std::vector<std::string>;

// Takes the half-open range [from, to), cut at the end of parts: {"a", "b", "c"} with 0 and 2
// gives "a/b".
std::string joined(const Parts& parts, std::size_t from = 0, std::size_t to = std::string::npos) {
  std::string out;
  for (std::size_t i = from; i < parts.size() && i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// The entry's path inside the target: components split, "." dropped, the first
// one removed. Absolute paths and ".." are refused.
Result<Parts> inside_path(const char* raw, const char* what) {
  if (raw == nullptr) return fail(std::string("the update archive has an entry without a ") + what);
  const std::string_view text(raw);
  if (text.starts_with('/')) {
    return fail("the update archive entry `" + std::string(text) + "` has an absolute path");
  }
  Parts parts;
  std::size_t at = 0;
  // `<=` allows a last round at the end of the text, where substr is still valid and gives an
  // empty part that is dropped. "./app//bin/x" splits into app, bin, x and comes back as bin, x.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    if (part == "..") {
      return fail("the update archive entry `" + std::string(text) +
                  "` points outside the target directory");
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  // A path of one component, such as "app/", becomes empty here; check_entry passes it back
  // unrecorded and walk skips it.
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

// Where a symbolic link at `link` leads, if inside the target.
bool link_stays_inside(const Parts& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // Starts in the link's own directory, as a relative target does. The link must have at least one
  // component, which check_entry ensures by returning early on an empty path.
  Parts at(link.begin(), link.end() - 1);
  std::size_t pos = 0;
  while (pos <= target.size()) {
    const std::size_t end = std::min(target.find('/', pos), target.size());
    const std::string_view part = target.substr(pos, end - pos);
    if (part == "..") {
      // Tested at each step, so a target that leaves and comes back is refused too. For a link
      // a/b/l, "../../x" goes from a/b to a to the top to x and passes; one more ".." would fail.
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    pos = end + 1;
  }
  return true;
}

struct Entry {
  Parts path;  // empty: the top directory itself, skipped
  // Set for hard links only: the earlier file's path, with its first component dropped as well.
  std::optional<Parts> hardlink;
};

// Checks one entry against those before it.
Result<Entry> check_entry(const ArchiveApi& la, archive_entry* entry,
                          std::set<std::string>& symlinks, std::set<std::string>& files) {
  const char* raw = la.archive_entry_pathname(entry);
  auto path = inside_path(raw, "path");
  if (!path) return path.error();
  Entry checked{std::move(*path), std::nullopt};
  if (checked.path.empty()) return checked;
  const std::string name = raw;
  // Looks at the parents only: for a/b/c, "a" and "a/b". The entry's own path is left out, since
  // an entry may replace an earlier link of the same name.
  for (std::size_t n = 1; n < checked.path.size(); ++n) {
    if (symlinks.contains(joined(checked.path, 0, n))) {
      return fail("the update archive entry `" + name + "` lies behind a symbolic link");
    }
  }
  const std::string key = joined(checked.path);
  // Asked before the file type, because libarchive can leave the type of a hard link unset and the
  // switch below would refuse that.
  if (const char* hard = la.archive_entry_hardlink(entry); hard != nullptr) {
    auto target = inside_path(hard, "link target");
    if (!target) return target.error();
    if (target->empty() || !files.contains(joined(*target))) {
      return fail("the update archive entry `" + name +
                  "` is a hard link to a file outside the archive");
    }
    checked.hardlink = std::move(*target);
    // The new name counts as a file from here on, so a later hard link may point to it in turn.
    files.insert(key);
    symlinks.erase(key);
    return checked;
  }
  switch (la.archive_entry_filetype(entry)) {
    case AE_IFREG:
      files.insert(key);
      symlinks.erase(key);
      break;
    case AE_IFDIR:
      // The latest entry for a path decides what it is: once it is a directory, a hard link to it
      // is refused.
      files.erase(key);
      symlinks.erase(key);
      break;
    case AE_IFLNK: {
      const char* target = la.archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(checked.path, target)) {
        return fail("the update archive entry `" + name +
                    "` is a symbolic link that points outside the target directory");
      }
      symlinks.insert(key);
      files.erase(key);
      break;
    }
    default:
      return fail("the update archive entry `" + name + "` is a device or other special file");
  }
  return checked;
}

// Walks the archive, each checked entry handed to `each`.
template <class Each>
Result<void> walk(const ArchiveApi& la, std::span<const std::uint8_t> bytes, Each&& each) {
  auto reader = open_reader(la, bytes);
  if (!reader) return reader.error();
  std::set<std::string> symlinks;
  std::set<std::string> files;
  bool any = false;
  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = la.archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // The codes fall with severity, so this catches failed and fatal results while an entry with a
    // mere warning is kept.
    if (r < ARCHIVE_WARN)
      return fail(message_of(la, reader->get(), "failed to read the update archive"));
    if (first) {
      first = false;
      // An uncompressed tar gets this far too, because libarchive needs no filter enabled to read
      // one; the filter code tells the two apart.
      if (la.archive_filter_code(reader->get(), 0) != ARCHIVE_FILTER_GZIP) {
        return fail("the update archive is not a gzip-compressed tar archive");
      }
    }
    auto checked = check_entry(la, entry, symlinks, files);
    if (!checked) return checked.error();
    if (checked->path.empty()) continue;
    any = true;
    // The callback gets the live reader and must read the entry's data now, as the next header
    // call skips whatever is left.
    if (auto ok = each(reader->get(), entry, *checked); !ok) return ok;
  }
  if (!any) return fail("the update archive holds no files");
  return {};
}

}  // namespace

Result<void> check_archive(std::span<const std::uint8_t> bytes) {
  auto loaded = archive_api();
  if (!loaded) return loaded.error();
  return walk(**loaded, bytes,
              [](archive*, archive_entry*, const Entry&) -> Result<void> { return {}; });
}

Result<void> extract_archive(std::span<const std::uint8_t> bytes, const fs::path& dir) {
  auto loaded = archive_api();
  if (!loaded) return loaded.error();
  const ArchiveApi& la = **loaded;
  if (auto ok = check_archive(bytes); !ok) return ok;
  std::error_code ec;
  // Resolved once, so that no symbolic link in the path itself trips the writer's guard.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return fail("failed to open the extract directory: " + ec.message());
  Writer writer(la.archive_write_disk_new(), WriteDeleter{&la});
  if (!writer) return fail("failed to unpack the update archive: out of memory");
  // A second guard, on disk: libarchive refuses to write through a symbolic link or a "..". Its
  // flag against absolute paths is left out because the targets below are absolute.
  la.archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto written = walk(
      la, bytes, [&](archive* reader, archive_entry* entry, const Entry& checked) -> Result<void> {
        const std::string target = (root / joined(checked.path)).string();
        la.archive_entry_set_pathname(entry, target.c_str());
        std::string link;
        // The link target needs the root as well, or it would be looked up from the process's
        // working directory.
        if (checked.hardlink) {
          link = (root / joined(*checked.hardlink)).string();
          la.archive_entry_set_hardlink(entry, link.c_str());
        }
        if (la.archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
          return fail(message_of(la, writer.get(), "failed to unpack the update archive"));
        }
        // A hard link shares the content of the file it names, so no data is written for it.
        if (la.archive_entry_size(entry) > 0 && !checked.hardlink) {
          const void* block = nullptr;
          std::size_t size = 0;
          la_int64_t offset = 0;
          for (;;) {
            const int r = la.archive_read_data_block(reader, &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN)
              return fail(message_of(la, reader, "failed to read the update archive"));
            // Blocks carry their own offset, which keeps the gaps of a sparse file.
            if (la.archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
              return fail(message_of(la, writer.get(), "failed to unpack the update archive"));
            }
          }
        }
        if (la.archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
          return fail(message_of(la, writer.get(), "failed to unpack the update archive"));
        }
        return {};
      });
  if (!written) return written;
  // Closing applies deferred work such as directory modes and times. It is called by hand because
  // the deleter would drop its result.
  if (la.archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail(message_of(la, writer.get(), "failed to unpack the update archive"));
  }
  return {};
}

}  // namespace runtime::updater
