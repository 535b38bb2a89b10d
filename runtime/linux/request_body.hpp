#pragma once
// Reading the body of a custom-scheme request.

#include <gio/gio.h>

#include <cstddef>
#include <string>

#include "runtime/result.hpp"

namespace runtime::detail {

// Reads the whole stream, but stops once past the limit: enough for the decoder
// to refuse it. No stream is an empty body. A failed read is an error
// with its cause, never the end of the body.
Result<std::string> read_request_body(GInputStream* body, std::size_t limit);

}  // namespace runtime::detail
