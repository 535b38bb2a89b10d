#pragma once
// Running work on a thread of a chosen stack size and waiting for it.

#include <cstddef>
#include <functional>

#include "runtime/result.hpp"

namespace runtime {

Result<void> run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace runtime
