#pragma once
// The operating system's words for an error number, as error texts carry them.

#include <string>

namespace runtime::platform {

// "no such file or directory (os error 2)", for a text that goes on after a colon.
std::string os_error(int err);
// "No such file or directory (os error 2)": the system's words as they are, as
// the updater's errors show them.
std::string system_error(int err);

}  // namespace runtime::platform
