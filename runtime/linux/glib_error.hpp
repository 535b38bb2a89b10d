#pragma once
// GLib's errors as the runtime's.

#include <glib.h>

#include <string_view>

#include "runtime/result.hpp"

namespace runtime::gtk {

// The error's message, after "context: " when there is a context. A call that
// failed without an error says "unknown error".
Error glib_error(const GError* error, std::string_view context = {});

}  // namespace runtime::gtk
