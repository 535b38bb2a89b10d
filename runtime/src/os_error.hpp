#pragma once
// The operating system's words for an error number, as error texts carry them:
// "no such file or directory (os error 2)".

#include <string>

namespace runtime::platform {

std::string os_error(int err);

}  // namespace runtime::platform
