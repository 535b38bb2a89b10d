// The user's named folders on Linux, as GLib reads them from the XDG settings.
#include <glib.h>

#include <filesystem>
#include <string>

#include "../src/platform.hpp"

namespace runtime::detail::path_ops {

namespace fs = std::filesystem;

namespace {

// Unset special folders (no user-dirs entry) are an error, not a guess.
Result<fs::path> special(GUserDirectory which, const char* what) {
  const char* dir = g_get_user_special_dir(which);
  if (dir == nullptr) return fail(std::string("the ") + what + " directory is not known");
  return fs::path(dir);
}

}  // namespace

Result<fs::path> user_directory(Directory directory) {
  switch (directory) {
    case Directory::Home:
      return fs::path(g_get_home_dir());
    case Directory::Data:
      return fs::path(g_get_user_data_dir());
    case Directory::Cache:
      return fs::path(g_get_user_cache_dir());
    case Directory::Config:
      return fs::path(g_get_user_config_dir());
    case Directory::Temp:
      return fs::path(g_get_tmp_dir());
    case Directory::Download:
      return special(G_USER_DIRECTORY_DOWNLOAD, "download");
    case Directory::Document:
      return special(G_USER_DIRECTORY_DOCUMENTS, "document");
    case Directory::Desktop:
      return special(G_USER_DIRECTORY_DESKTOP, "desktop");
    case Directory::Log:
    case Directory::Resource:
      break;
  }
  return fail("not a user directory");
}

}  // namespace runtime::detail::path_ops
