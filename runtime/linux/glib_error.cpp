/*
 * Turns a GError into the runtime's Error, reading only its message and leaving the GError to the
 * caller.
 */
#include "glib_error.hpp"

#include <string>

namespace runtime::gtk {

Error glib_error(const GError* error, std::string_view context) {
  std::string message =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (context.empty()) return fail(std::move(message));
  return fail(std::string(context) + ": " + message);
}

}  // namespace runtime::gtk
