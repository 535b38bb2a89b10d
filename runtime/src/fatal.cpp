// The end of a program that broke one of the runtime's rules. Its own file, so
// that the parts of the core that need it (the async runtime) link without the
// application and the backend behind it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/app.hpp"

namespace runtime::detail {

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace runtime::detail
