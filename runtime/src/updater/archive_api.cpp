#include "archive_api.hpp"

namespace runtime::updater {

Result<ArchiveApi> load_archive_api(const std::string& file) {
  return load_table<ArchiveApi>(file, "libarchive");
}

Result<const ArchiveApi*> archive_api() {
  // Made once, thread-safely, by the first call and never changed after: not
  // mutable state, only a late constant.
  static const Result<ArchiveApi> archive = load_archive_api(RUNTIME_ARCHIVE_LIBRARY);
  if (!archive) return archive.error();
  return &*archive;
}

}  // namespace runtime::updater
