/*
 * Decodes minisign public keys and signatures and checks them against data with libsodium. Base64
 * input is unwrapped to UTF-8 text, split into lines and cut into fixed-size binary fields. The
 * check runs either over data held whole, with verify, or over chunks given to a Verifier, whose
 * finish is called once after the last update. Both ways compare the key ids and end in
 * check_signatures, which tests the signature over the data or its hash and then the global
 * signature over the trusted comment.
 */
#include "minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "sodium_api.hpp"

namespace runtime::updater::minisign {

namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
// The space after the colon belongs to the prefix, here and in the next constant.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Gives the 6-bit value of a Base64 symbol, or -1 for other characters. That includes '=', so
// padding in the middle of a text is rejected.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lines split on "\n", a "\r" before it dropped; a final empty line ignored.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
  // "b", while an empty line before the end is kept and counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The decoded length must match exactly, so callers can copy fields at fixed offsets. The
// decoder's own message is replaced by the general one.
Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) return fail(std::string(kInvalidEncoding));
  return bytes;
}

// UTF-8 as the decoded texts must be: well formed, no NUL.
bool is_utf8_text(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c = bytes[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    }
    // The lead byte tells how many continuation bytes follow (n) and supplies the top bits of the
    // code point.
    if ((c & 0xE0U) == 0xC0U) {
      n = 1;
      cp = c & 0x1FU;
    } else if ((c & 0xF0U) == 0xE0U) {
      n = 2;
      cp = c & 0x0FU;
    } else if ((c & 0xF8U) == 0xF0U) {
      n = 3;
      cp = c & 0x07U;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The bounds test comes first, so a sequence cut off at the end is rejected without reading
      // past it.
      if (i + k >= bytes.size() || (bytes[i + k] & 0xC0U) != 0x80U) return false;
      cp = (cp << 6U) | (bytes[i + k] & 0x3FU);
    }
    // The smallest code point that needs n continuation bytes. Longer encodings than necessary are
    // refused: C0 AF decodes to 0x2F, which is below 0x80. Surrogates and values above 0x10FFFF
    // are refused as well.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

Result<std::string> decode_text(std::string_view base64, std::string_view what) {
  auto bytes = decode_base64(base64);
  if (!bytes) return bytes.error();
  if (!is_utf8_text(*bytes)) {
    return fail("invalid utf-8 in the " + std::string(what) + " `" + std::string(base64) +
                "`: it must be the Base64 text of the " + std::string(what) + " file");
  }
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::size_t end = text.size();
  std::size_t padding = 0;
  // Strips at most two signs; a third one stays and fails as an invalid symbol.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  // Padding may be left out, but if present it must fill the last group of four: "QQ" and "QQ=="
  // pass, "QQ=" does not.
  if (padding > 0 && (end + padding) % 4 != 0) return fail("Invalid padding");
  std::vector<std::uint8_t> out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = sextet(static_cast<unsigned char>(text[i]));
    if (v < 0) {
      return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) +
                  ", offset " + std::to_string(i) + ".");
    }
    // The accumulator holds the bits not yet written out. For "QUI" the values are 16, 20 and 8:
    // after two symbols it is 1044 with 12 bits, which gives byte 65 and leaves 4. The third makes
    // it 264 with 10 bits, which gives byte 66 and leaves nothing.
    acc = (acc << 6U) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> static_cast<unsigned>(bits)));
      acc &= (1U << static_cast<unsigned>(bits)) - 1U;
    }
  }
  // A single symbol in the last group carries 6 bits, too few for a byte.
  if (end % 4 == 1) return fail("Invalid input length");
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if (acc != 0) {
    // "QR" ends here: it yields byte 65 like "QQ" but leaves a 1 bit over. A non-zero rest implies
    // at least one symbol, so end - 1 is valid.
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[end - 1])) +
                ", offset " + std::to_string(end - 1) + ".");
  }
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16U) | (bytes[i + 1] << 8U) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> static_cast<unsigned>(s)) & 63U];
  }
  // One byte left over makes two symbols and two padding signs: 65 becomes "QQ==".
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = bytes[i] << 16U;
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (bytes[i] << 16U) | (bytes[i + 1] << 8U);
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += kAlphabet[(v >> 6U) & 63U];
    out += '=';
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail(std::string(kInvalidEncoding));
  }
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  auto bytes = decode_line(lines[1], 42);
  if (!bytes) return bytes.error();
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("This signature algorithm is not supported by this implementation");
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(std::string(kInvalidEncoding));
  }
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  auto bytes = decode_line(lines[1], 74);
  if (!bytes) return bytes.error();
  Signature sig;
  // The case of the second letter chooses the mode: "ED" signs a hash of the data, "Ed" the data
  // itself.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail("Unexpected signature algorithm");
  }
  std::copy_n(bytes->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, sig.signature.begin());
  // Stored without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line(lines[3], 64);
  if (!global) return global.error();
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<PublicKey> decode_public_key(std::string_view base64) {
  auto text = decode_text(base64, "public key");
  if (!text) return text.error();
  return parse_public_key(*text);
}

Result<Signature> decode_signature(std::string_view base64) {
  auto text = decode_text(base64, "signature");
  if (!text) return text.error();
  return parse_signature(*text);
}

namespace {

// signed_bytes is the data itself in the legacy mode and its digest in the pre-hashed mode.
// libsodium answers 0 for a valid signature. Both failures give the same message, so a caller
// cannot tell which signature was wrong.
Result<void> check_signatures(const SodiumApi& sodium, const PublicKey& key,
                              const Signature& signature,
                              std::span<const std::uint8_t> signed_bytes) {
  const std::string failed = "The signature verification failed";
  if (sodium.crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                         signed_bytes.size(), key.key.data()) != 0) {
    return fail(failed);
  }
  // The global signature covers the 64 signature bytes followed directly by the comment. This
  // order is part of the format, and it ties the comment to this one signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (sodium.crypto_sign_verify_detached(signature.global_signature.data(), global.data(),
                                         global.size(), key.key.data()) != 0) {
    return fail(failed);
  }
  return {};
}

}  // namespace

struct Verifier::State {
  Result<const SodiumApi*> sodium = sodium_api();  // its error is what finish() answers
  crypto_generichash_state hash;
};

// A constructor cannot return an error, so a failed load of libsodium stays in the state until
// finish(). The hash takes no key, and its output length must equal the one used in finish().
Verifier::Verifier(const PublicKey& key, const Signature& signature)
    : key_(key), signature_(signature), state_(std::make_unique<State>()) {
  if (state_->sodium && signature_.prehashed) {
    (*state_->sodium)
        ->crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

// Defined here because unique_ptr needs the complete State type to delete it.
Verifier::~Verifier() = default;

void Verifier::update(std::span<const std::uint8_t> chunk) {
  if (!state_->sodium) return;
  if (signature_.prehashed) {
    (*state_->sodium)->crypto_generichash_update(&state_->hash, chunk.data(), chunk.size());
  } else {
    // The Ed25519 check takes the message in one piece, so the legacy mode collects the chunks and
    // its memory use grows with the data.
    data_.insert(data_.end(), chunk.begin(), chunk.end());
  }
}

Result<void> Verifier::finish() {
  if (!state_->sodium) return state_->sodium.error();
  const SodiumApi& sodium = **state_->sodium;
  // Comparing the ids first gives a clearer error for a wrong key; the proof itself lies in the
  // signatures.
  if (key_.key_id != signature_.key_id) {
    return fail("The signature was created with a different key than the one provided");
  }
  if (!signature_.prehashed) return check_signatures(sodium, key_, signature_, data_);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // Finalizing ends the hash state, so neither update() nor a second finish() may follow.
  sodium.crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return check_signatures(sodium, key_, signature_, digest);
}

Result<void> verify(const PublicKey& key, const Signature& signature,
                    std::span<const std::uint8_t> data) {
  auto loaded = sodium_api();
  if (!loaded) return loaded.error();
  const SodiumApi& sodium = **loaded;
  if (key.key_id != signature.key_id) {
    return fail("The signature was created with a different key than the one provided");
  }
  if (!signature.prehashed) return check_signatures(sodium, key, signature, data);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  // Uses the same output length and no key, as Verifier does, so both reach the same digest for
  // the same data.
  if (sodium.crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr,
                                0) != 0) {
    return fail("The signature verification failed");
  }
  return check_signatures(sodium, key, signature, digest);
}

std::optional<std::string> comment_field(std::string_view comment, std::string_view name) {
  while (true) {
    auto end = comment.find('\t');
    std::string_view field = comment.substr(0, end);
    // The size test keeps the index in range, and the colon must follow the name directly: "file"
    // does not match "filename:x". The first match wins, and "file:" gives an empty string, not
    // nullopt.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(end + 1);
  }
}

}  // namespace runtime::updater::minisign
