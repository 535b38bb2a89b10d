#include "sodium_api.hpp"

#include "../shared_library.hpp"

namespace runtime::updater {

Result<SodiumApi> load_sodium_api(const std::string& file) {
  auto library = open_shared_library(file);
  if (!library) return fail("libsodium could not be loaded: " + library.error().message);
  SodiumApi sodium;
  Result<void> found;
#define VELMOR_SODIUM_FIND(name) \
  if (found) found = find_function(*library, #name, sodium.name);
  VELMOR_SODIUM_FUNCTIONS(VELMOR_SODIUM_FIND)
#undef VELMOR_SODIUM_FIND
  if (!found) return fail("libsodium could not be loaded: " + found.error().message);
  if (sodium.sodium_init() < 0) return fail("the cryptography library could not start");
  return sodium;
}

Result<const SodiumApi*> sodium_api() {
  // Made once, thread-safely, by the first call and never changed after: not
  // mutable state, only a late constant.
  static const Result<SodiumApi> sodium = load_sodium_api(VELMOR_SODIUM_LIBRARY);
  if (!sodium) return sodium.error();
  return &*sodium;
}

}  // namespace runtime::updater
