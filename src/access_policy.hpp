#pragma once
// Which pages may call which commands and runtime operations.

#include "runtime/context.hpp"

namespace app_lib {

runtime::AccessPolicy access_policy();

}  // namespace app_lib
