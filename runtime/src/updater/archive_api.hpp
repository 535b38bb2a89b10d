#pragma once
// libarchive, opened on first use (shared_library.hpp): the functions the
// update archive's check and unpacking call, typed as archive.h and
// archive_entry.h declare them.

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "../shared_library.hpp"
#include "runtime/result.hpp"

namespace runtime::updater {

// The table's one list: each name is a field and a symbol looked up.
#define RUNTIME_ARCHIVE_FUNCTIONS(X)  \
  X(archive_errno)                    \
  X(archive_error_string)             \
  X(archive_filter_code)              \
  X(archive_read_new)                 \
  X(archive_read_free)                \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar)  \
  X(archive_read_open_memory)         \
  X(archive_read_open_fd)             \
  X(archive_read_next_header)         \
  X(archive_read_data_block)          \
  X(archive_write_disk_new)           \
  X(archive_write_disk_set_options)   \
  X(archive_write_header)             \
  X(archive_write_data_block)         \
  X(archive_write_finish_entry)       \
  X(archive_write_close)              \
  X(archive_write_free)               \
  X(archive_entry_pathname)           \
  X(archive_entry_hardlink)           \
  X(archive_entry_symlink)            \
  X(archive_entry_filetype)           \
  X(archive_entry_size)               \
  X(archive_entry_set_pathname)       \
  X(archive_entry_set_hardlink)

struct ArchiveApi {
  RUNTIME_ARCHIVE_FUNCTIONS(RUNTIME_TABLE_FIELD)

  template <class Visit>
  void each(Visit&& visit) {
    RUNTIME_ARCHIVE_FUNCTIONS(RUNTIME_TABLE_VISIT)
  }
};

// The table from the library file `file`.
Result<ArchiveApi> load_archive_api(const std::string& file);

// The build's libarchive, loaded by the first call; every later call gives the
// same table, or the same error.
Result<const ArchiveApi*> archive_api();

}  // namespace runtime::updater
