/*
 * Checks gzip-compressed tar archives and unpacks them into a directory, through a table of
 * libarchive functions. Both jobs run walk, which reads the headers in order, passes each to
 * check_entry and hands accepted entries to a callback; check_archive's callback does nothing,
 * extract_archive's writes to disk. A Tree of the paths seen so far is shared by these checks, so
 * that an entry is judged against earlier ones and symbolic links against the finished whole.
 * Extraction walks the source twice, first only to check, so a rejected archive is turned down
 * before anything is written.
 */
#include "archive.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "../os_error.hpp"
#include "archive_api.hpp"

namespace runtime::updater {

namespace {

namespace fs = std::filesystem;

// The deleters carry the function table because libarchive is reached only through it; the table
// must outlive every Reader and Writer. A null handle never reaches them, as unique_ptr skips the
// deleter then.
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

// libarchive's text, and the system's when it names an errno of its own.
std::string message_of(const ArchiveApi& la, archive* a, const char* what) {
  const char* text = la.archive_error_string(a);
  std::string message = std::string(what) + ": " + (text != nullptr ? text : "unknown error");
  const int err = la.archive_errno(a);
  // Only positive codes are treated as system errors. The text is added just once: if libarchive's
  // own message already contains it, nothing is appended.
  if (err > 0) {
    const std::string system = std::error_code(err, std::generic_category()).message();
    if (message.find(system) == std::string::npos) {
      message += fmt::format(": {} (os error {})", system, err);
    }
  }
  return message;
}

// Opens the source with gzip and tar as the only filter and format enabled. A descriptor of 0 or
// more selects the file, otherwise the bytes in memory are read.
Result<Reader> open_reader(const ArchiveApi& la, ArchiveSource source) {
  Reader reader(la.archive_read_new(), ReadDeleter{&la});
  if (!reader) return fail("failed to read the update archive: out of memory");
  la.archive_read_support_filter_gzip(reader.get());
  la.archive_read_support_format_tar(reader.get());
  int opened = ARCHIVE_OK;
  if (source.fd >= 0) {
    // Each walk must start at the beginning: extraction reads the same descriptor twice, and the
    // first pass leaves its offset further on.
    if (::lseek(source.fd, 0, SEEK_SET) != 0) {
      return fail("failed to read the update archive: " + platform::system_error(errno));
    }
    opened = la.archive_read_open_fd(reader.get(), source.fd, std::size_t{64} << 10U);
  } else {
    opened = la.archive_read_open_memory(reader.get(), source.bytes.data(), source.bytes.size());
  }
  if (opened != ARCHIVE_OK) {
    return fail(message_of(la, reader.get(), "failed to read the update archive"));
  }
  return reader;
}

using Parts = std::vector<std::string>;

// Joins the components from `from` up to but not including `to`: {a, b, c} with 0 and 2 gives
// `a/b`.
std::string joined(const Parts& parts, std::size_t from = 0, std::size_t to = std::string::npos) {
  std::string out;
  for (std::size_t i = from; i < parts.size() && i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// The entry's path inside the target: components split, "." dropped, the first
// one removed; nullopt for an absolute path or one with "..". `error` says which.
std::optional<Parts> inside_path(std::string_view text, bool& absolute) {
  absolute = text.starts_with('/');
  if (absolute) return std::nullopt;
  Parts parts;
  std::size_t at = 0;
  // `<=` lets the last component through when no slash follows it; `at` then becomes size + 1 and
  // ends the loop.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  // The archive's top folder is not recreated in the target: `./app//bin/x` splits into app, bin,
  // x and becomes `bin/x`, while `app/` leaves an empty list.
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

// What the archive has put at a path so far.
struct Node {
  enum class Kind : std::uint8_t { Dir, File, Link };
  Kind kind = Kind::Dir;
  std::string target;  // Link
};
using Tree = std::map<std::string, Node>;

// The longest chain of links followed, as the system's own limit (ELOOP).
constexpr int kMaxHops = 40;

// Follows `target` from the directory `at` through the links of the tree, as
// the system will once the tree is on disk; false when it leaves the root or loops.
bool resolve_inside(const Tree& tree, Parts& at, std::string_view target, int& hops) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t pos = 0;
  while (pos <= target.size()) {
    const std::size_t end = std::min(target.find('/', pos), target.size());
    const std::string_view part = target.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `at` is empty at the root, so one more step up would leave it. Popping is right even after
      // a link, because `at` already holds the resolved place and not the link's name.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    auto it = tree.find(joined(at));
    if (it != tree.end() && it->second.kind == Node::Kind::Link) {
      // `hops` is shared by the whole recursion, so a link that points to itself fails on the 41st
      // hop.
      if (++hops > kMaxHops) return false;
      // A link's target counts from the folder that holds the link, so its name comes off first.
      // For `bin/run` pointing to `../lib/run`, `at` goes from {bin} to {} to {lib, run}.
      at.pop_back();
      if (!resolve_inside(tree, at, it->second.target, hops)) return false;
    }
  }
  return true;
}

struct Entry {
  Parts path;  // empty: the top directory itself, skipped
  std::optional<Parts> hardlink;
};

std::string outside_message(const std::string& name) {
  return "the update archive entry `" + name + "` points outside the target directory";
}

// Checks one entry against those before it and records it in the tree.
Result<Entry> check_entry(const ArchiveApi& la, archive_entry* entry, Tree& tree,
                          std::uint64_t& unpacked, const ArchiveLimits& limits) {
  const char* raw = la.archive_entry_pathname(entry);
  if (raw == nullptr) return fail("the update archive has an entry without a path");
  const std::string name = raw;
  bool absolute = false;
  auto path = inside_path(name, absolute);
  if (!path) {
    if (absolute) return fail("the update archive entry `" + name + "` has an absolute path");
    return fail(outside_message(name));
  }
  Entry checked{std::move(*path), std::nullopt};
  if (checked.path.empty()) return checked;
  // Tests the parents only: for `a/b/c` these are `a` and `a/b`. Writing below a link would put
  // the file wherever the link leads.
  for (std::size_t n = 1; n < checked.path.size(); ++n) {
    auto it = tree.find(joined(checked.path, 0, n));
    if (it != tree.end() && it->second.kind == Node::Kind::Link) {
      return fail("the update archive entry `" + name + "` lies behind a symbolic link");
    }
  }
  const std::string key = joined(checked.path);
  if (const char* hard = la.archive_entry_hardlink(entry); hard != nullptr) {
    bool ignored = false;
    auto target = inside_path(hard, ignored);
    // The target loses its first component just like entry paths do, so both name the same keys.
    // It must be a file already recorded, which means a hard link has to come after its file.
    const auto it = target ? tree.find(joined(*target)) : tree.end();
    if (!target || target->empty() || it == tree.end() || it->second.kind != Node::Kind::File) {
      return fail("the update archive entry `" + name +
                  "` is a hard link to a file outside the archive");
    }
    checked.hardlink = std::move(*target);
    // Recorded as a file, so a later hard link may name this one in turn. Its size is not counted,
    // and extract_archive copies no data for it.
    tree[key] = Node{Node::Kind::File, {}};
    return checked;
  }
  switch (la.archive_entry_filetype(entry)) {
    case AE_IFREG: {
      const auto size =
          static_cast<std::uint64_t>(std::max<la_int64_t>(0, la.archive_entry_size(entry)));
      // The total runs over the whole archive: with a limit of 100, entries of 60 and 50 fail at
      // the second, at 110, though each would fit alone. The sizes come from the headers, so this
      // is decided before any data is written.
      unpacked += size;
      if (size > limits.max_unpacked || unpacked > limits.max_unpacked) {
        return fail(fmt::format("the update archive unpacks to more than the limit of {} bytes",
                                limits.max_unpacked));
      }
      tree[key] = Node{Node::Kind::File, {}};
      break;
    }
    case AE_IFDIR:
      tree[key] = Node{Node::Kind::Dir, {}};
      break;
    case AE_IFLNK: {
      const char* target = la.archive_entry_symlink(entry);
      // Only targets that are wrong in themselves are refused here. Where a relative one leads is
      // left to check_links, since it may pass through entries that come later.
      if (target == nullptr || *target == '\0' || *target == '/') {
        return fail("the update archive entry `" + name +
                    "` is a symbolic link that points outside the target directory");
      }
      tree[key] = Node{Node::Kind::Link, target};
      break;
    }
    default:
      return fail("the update archive entry `" + name + "` is a device or other special file");
  }
  return checked;
}

// Every link of the finished tree, resolved through the others.
Result<void> check_links(const Tree& tree) {
  for (const auto& [key, node] : tree) {
    if (node.kind != Node::Kind::Link) continue;
    Parts at;
    for (std::size_t pos = 0; pos <= key.size();) {
      const std::size_t end = std::min(key.find('/', pos), key.size());
      at.emplace_back(key.substr(pos, end - pos));
      pos = end + 1;
    }
    // Drops the link's own name, leaving the folder its target counts from: `bin/run` gives {bin}.
    at.pop_back();
    int hops = 0;
    if (!resolve_inside(tree, at, node.target, hops)) {
      return fail("the update archive entry `" + key +
                  "` is a symbolic link that points outside the target directory");
    }
  }
  return {};
}

// Walks the archive, each checked entry handed to `each`.
template <class Each>
Result<void> walk(const ArchiveApi& la, ArchiveSource source, const ArchiveLimits& limits,
                  Each&& each) {
  auto reader = open_reader(la, source);
  if (!reader) return reader.error();
  Tree tree;
  std::uint64_t unpacked = 0;
  bool any = false;
  bool first = true;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = la.archive_read_next_header(reader->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings on a header are let through; only results worse than ARCHIVE_WARN end the walk.
    if (r < ARCHIVE_WARN)
      return fail(message_of(la, reader->get(), "failed to read the update archive"));
    if (first) {
      first = false;
      // Without this an uncompressed tar would be read as well, because libarchive passes
      // unfiltered data straight on.
      if (la.archive_filter_code(reader->get(), 0) != ARCHIVE_FILTER_GZIP) {
        return fail("the update archive is not a gzip-compressed tar archive");
      }
    }
    auto checked = check_entry(la, entry, tree, unpacked, limits);
    if (!checked) return checked.error();
    // The top folder itself has nothing to unpack and does not count as content, so an archive
    // with nothing else fails below.
    if (checked->path.empty()) continue;
    any = true;
    // The callback may leave the entry's data unread; reading the next header skips over it.
    if (auto ok = each(reader->get(), entry, *checked); !ok) return ok;
  }
  if (!any) return fail("the update archive holds no files");
  // Runs after the callback has seen every entry, too late to keep a bad link off the disk in a
  // writing walk. That is why extract_archive calls check_archive first.
  return check_links(tree);
}

// One entry's data from the reader to the writer; any warning is a failure.
Result<void> copy_data(const ArchiveApi& la, archive* reader, archive* writer) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = la.archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return fail(message_of(la, reader, "failed to read the update archive"));
    // The offset goes along with the block so that gaps in a sparse file stay where they were. The
    // block belongs to the reader and lasts only until its next read.
    if (la.archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      return fail(message_of(la, writer, "failed to unpack the update archive"));
    }
  }
}

}  // namespace

Result<void> check_archive(ArchiveSource source, const ArchiveLimits& limits) {
  auto loaded = archive_api();
  if (!loaded) return loaded.error();
  return walk(**loaded, source, limits,
              [](archive*, archive_entry*, const Entry&) -> Result<void> { return {}; });
}

Result<void> check_archive(std::span<const std::uint8_t> bytes) {
  return check_archive(ArchiveSource{bytes}, {});
}

Result<void> extract_archive(ArchiveSource source, const fs::path& dir,
                             const ArchiveLimits& limits) {
  auto loaded = archive_api();
  if (!loaded) return loaded.error();
  const ArchiveApi& la = **loaded;
  // This pass also resolves the links, so it must stay ahead of the writing one. The second walk
  // repeats the checks and works out the paths to write.
  if (auto ok = check_archive(source, limits); !ok) return ok;
  std::error_code ec;
  // Resolved once, so that no symbolic link in the path itself trips the writer's guard.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return fail("failed to open the extract directory: " + ec.message());
  Writer writer(la.archive_write_disk_new(), WriteDeleter{&la});
  if (!writer) return fail("failed to unpack the update archive: out of memory");
  // The option that refuses absolute paths cannot be added here, because the callback below turns
  // each path into an absolute one under `root`.
  la.archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto written =
      walk(la, source, limits,
           [&](archive* reader, archive_entry* entry, const Entry& checked) -> Result<void> {
             const std::string target = (root / joined(checked.path)).string();
             la.archive_entry_set_pathname(entry, target.c_str());
             std::string link;
             if (checked.hardlink) {
               // A hard link's target needs the same root, or it would be looked up from the
               // working directory. A symbolic link's target stays as the archive gives it,
               // relative to the link's folder.
               link = (root / joined(*checked.hardlink)).string();
               la.archive_entry_set_hardlink(entry, link.c_str());
             }
             if (la.archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
               return fail(message_of(la, writer.get(), "failed to unpack the update archive"));
             }
             if (la.archive_entry_size(entry) > 0 && !checked.hardlink) {
               if (auto ok = copy_data(la, reader, writer.get()); !ok) return ok;
             }
             if (la.archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
               return fail(message_of(la, writer.get(), "failed to unpack the update archive"));
             }
             return {};
           });
  // Entries written before a failure stay in `dir`; nothing here removes them.
  if (!written) return written;
  // Closing applies the folder modes and times that libarchive holds back until their contents are
  // written. It is called explicitly because the deleter would discard its result.
  if (la.archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail(message_of(la, writer.get(), "failed to unpack the update archive"));
  }
  return {};
}

Result<void> extract_archive(std::span<const std::uint8_t> bytes, const fs::path& dir) {
  return extract_archive(ArchiveSource{bytes}, dir, {});
}

}  // namespace runtime::updater
