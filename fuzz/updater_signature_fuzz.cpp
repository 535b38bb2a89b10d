// Public keys and signatures as any text, raw or Base64, and the check of any
// signature over the input. Parsing and verifying must never crash, and a
// random signature must never verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "updater/minisign.hpp"

namespace {

namespace ms = runtime::updater::minisign;

void check(bool condition) {
  if (!condition) std::abort();
}

// The project's test key (tests/e2e/data/updater-test.pub).
constexpr const char* kKey =
    "untrusted comment: minisign public key B74977DB1ADCB194\n"
    "RWSUsdwa23dJt4cWqUPiUrcqfiAY/YQsLqZucTHliGnBu7EUiMcAzPKJ\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)ms::parse_public_key(text);
  (void)ms::decode_public_key(text);
  auto decoded = ms::decode_base64(text);
  if (decoded) {
    // Decoding and encoding agree both ways.
    auto again = ms::decode_base64(ms::encode_base64(*decoded));
    check(again.has_value() && *again == *decoded);
  }
  auto key = ms::parse_public_key(kKey);
  check(key.has_value());
  for (auto sig : {ms::parse_signature(text), ms::decode_signature(text)}) {
    if (!sig) continue;
    (void)ms::comment_field(sig->trusted_comment, "version");
    // Nobody here holds the secret key: nothing the fuzzer makes can verify.
    const std::span<const std::uint8_t> bytes(data, size);
    check(!ms::verify(*key, *sig, bytes));
  }
  return 0;
}
