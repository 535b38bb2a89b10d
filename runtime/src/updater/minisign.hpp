#pragma once
// Minisign public keys and signatures, and their check with libsodium
// (Ed25519; BLAKE2b-512 for the pre-hashed mode).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace runtime::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": over BLAKE2b-512 of the data; "Ed": over the data
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64, padding optional; the decoder's own message on failure.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The texts of the key and signature files.
Result<PublicKey> parse_public_key(std::string_view text);
Result<Signature> parse_signature(std::string_view text);

// The forms the updater is given: Base64 of those texts.
Result<PublicKey> decode_public_key(std::string_view base64);
Result<Signature> decode_signature(std::string_view base64);

// The key id must match, the signature must hold over the data and the global
// signature over the signature and the trusted comment.
Result<void> verify(const PublicKey& key, const Signature& signature,
                    std::span<const std::uint8_t> data);

// The same check over data that arrives in pieces: the pre-hashed mode keeps
// only the hash state; the legacy mode keeps the data.
class Verifier {
 public:
  Verifier(const PublicKey& key, const Signature& signature);
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  Verifier(Verifier&&) = delete;
  Verifier& operator=(Verifier&&) = delete;
  ~Verifier();
  void update(std::span<const std::uint8_t> chunk);
  Result<void> finish();

 private:
  struct State;
  PublicKey key_;
  Signature signature_;
  std::unique_ptr<State> state_;    // libsodium and the pre-hashed mode's hash
  std::vector<std::uint8_t> data_;  // the legacy mode's data
};

// The value of the trusted comment's tab-separated field "NAME:", if present.
std::optional<std::string> comment_field(std::string_view comment, std::string_view name);

}  // namespace runtime::updater::minisign
