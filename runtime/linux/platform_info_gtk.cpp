// The versions of the libraries loaded at run time, which may be newer than
// the headers the program was built with.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../src/platform.hpp"
#include "runtime/platform_info.hpp"

namespace runtime {

std::string library_versions() {
  return fmt::format("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(),
                     gtk_get_minor_version(), gtk_get_micro_version(), webkit_get_major_version(),
                     webkit_get_minor_version(), webkit_get_micro_version());
}

}  // namespace runtime
