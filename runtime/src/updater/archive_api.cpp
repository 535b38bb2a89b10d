#include "archive_api.hpp"

#include "../shared_library.hpp"

namespace runtime::updater {

Result<ArchiveApi> load_archive_api(const std::string& file) {
  auto library = open_shared_library(file);
  if (!library) return fail("libarchive could not be loaded: " + library.error().message);
  ArchiveApi archive;
  Result<void> found;
#define VELMOR_ARCHIVE_FIND(name) \
  if (found) found = find_function(*library, #name, archive.name);
  VELMOR_ARCHIVE_FUNCTIONS(VELMOR_ARCHIVE_FIND)
#undef VELMOR_ARCHIVE_FIND
  if (!found) return fail("libarchive could not be loaded: " + found.error().message);
  return archive;
}

Result<const ArchiveApi*> archive_api() {
  // Made once, thread-safely, by the first call and never changed after: not
  // mutable state, only a late constant.
  static const Result<ArchiveApi> archive = load_archive_api(VELMOR_ARCHIVE_LIBRARY);
  if (!archive) return archive.error();
  return &*archive;
}

}  // namespace runtime::updater
