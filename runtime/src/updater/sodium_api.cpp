#include "sodium_api.hpp"

namespace runtime::updater {

Result<SodiumApi> load_sodium_api(const std::string& file) {
  auto sodium = load_table<SodiumApi>(file, "libsodium");
  if (!sodium) return sodium;
  if (sodium->sodium_init() < 0) return fail("the cryptography library could not start");
  return sodium;
}

Result<const SodiumApi*> sodium_api() {
  // Made once, thread-safely, by the first call and never changed after: not
  // mutable state, only a late constant.
  static const Result<SodiumApi> sodium = load_sodium_api(RUNTIME_SODIUM_LIBRARY);
  if (!sodium) return sodium.error();
  return &*sodium;
}

}  // namespace runtime::updater
