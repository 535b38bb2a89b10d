#pragma once
// libsodium, opened on first use (shared_library.hpp): the functions the
// signature check calls, typed as sodium.h declares them.

#include <sodium.h>

#include <string>

#include "../shared_library.hpp"
#include "runtime/result.hpp"

namespace runtime::updater {

// The table's one list: each name is a field and a symbol looked up.
#define RUNTIME_SODIUM_FUNCTIONS(X) \
  X(sodium_init)                    \
  X(crypto_sign_verify_detached)    \
  X(crypto_generichash)             \
  X(crypto_generichash_init)        \
  X(crypto_generichash_update)      \
  X(crypto_generichash_final)

struct SodiumApi {
  RUNTIME_SODIUM_FUNCTIONS(RUNTIME_TABLE_FIELD)

  template <class Visit>
  void each(Visit&& visit) {
    RUNTIME_SODIUM_FUNCTIONS(RUNTIME_TABLE_VISIT)
  }
};

// The table from the library file `file`, after sodium_init.
Result<SodiumApi> load_sodium_api(const std::string& file);

// The build's libsodium, loaded and initialised by the first call; every later
// call gives the same table, or the same error.
Result<const SodiumApi*> sodium_api();

}  // namespace runtime::updater
