// Minisign keys and signatures: the parsers, both signature modes as the
// minisign tool writes them, and the refusals.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "updater/minisign.hpp"

namespace {

namespace ms = runtime::updater::minisign;
namespace fs = std::filesystem;

const fs::path kData = fs::path(VELMOR_SOURCE_DIR) / "tests" / "e2e" / "data";

std::string read(const fs::path& p) {
  return test_support::read_file(p);
}

std::string b64(const std::string& text) {
  return ms::encode_base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using test_support::TempDir;

// The minisign tool's own signature of `data`: legacy (-l) or pre-hashed.
std::string tool_signature(const TempDir& dir, const std::string& data, bool legacy,
                           const std::string& comment) {
  const fs::path file = dir.path() / "archive";
  std::ofstream(file, std::ios::binary) << data;
  const std::string command = "minisign -S -q " + std::string(legacy ? "-l " : "") + "-s '" +
                              (kData / "updater-test.key").string() + "' -m '" + file.string() +
                              "' -t '" + comment + "' </dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read(file.string() + ".minisig");
}

TEST(UpdaterMinisign, VerifiesBothModesOfTheToolAndReadsTheTrustedComment) {
  TempDir dir;
  auto key = ms::decode_public_key(b64(read(kData / "updater-test.pub")));
  ASSERT_TRUE(key) << key.error().message;
  std::string data = "the archive";
  data += '\0';
  data += "\xff bytes";
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    const std::string text = tool_signature(dir, data, legacy, "timestamp:1\tversion:1.6.0");
    auto sig = ms::decode_signature(b64(text));
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1\tversion:1.6.0");
    EXPECT_EQ(ms::comment_field(sig->trusted_comment, "version"), "1.6.0");
    EXPECT_TRUE(ms::verify(*key, *sig, bytes_of(data)));

    // In pieces, as the download feeds it.
    ms::Verifier pieces(*key, *sig);
    for (std::size_t at = 0; at < data.size(); at += 5) {
      pieces.update(bytes_of(data).subspan(at, std::min<std::size_t>(5, data.size() - at)));
    }
    EXPECT_TRUE(pieces.finish());
    ms::Verifier short_one(*key, *sig);
    short_one.update(bytes_of(data).first(data.size() - 1));
    EXPECT_EQ(short_one.finish().error().message, "The signature verification failed");

    std::string changed = data;
    changed[3] ^= 1;
    EXPECT_EQ(ms::verify(*key, *sig, bytes_of(changed)).error().message,
              "The signature verification failed");
    // The trusted comment is covered by the global signature.
    auto forged = *sig;
    forged.trusted_comment = "timestamp:1\tversion:9.9.9";
    EXPECT_EQ(ms::verify(*key, forged, bytes_of(data)).error().message,
              "The signature verification failed");
    auto other_key = *key;
    other_key.key_id[0] ^= 1;
    EXPECT_EQ(ms::verify(other_key, *sig, bytes_of(data)).error().message,
              "The signature was created with a different key than the one provided");
  }
}

TEST(UpdaterMinisign, ParsersRefuseMalformedTexts) {
  const std::string pub = read(kData / "updater-test.pub");
  const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  const std::string comment = "untrusted comment: x\n";
  struct Case {
    std::string text;
    std::string error;
  };
  auto raw = ms::decode_base64(key_line);
  ASSERT_TRUE(raw);
  auto with_alg = [&](char a, char b) {
    auto bytes = *raw;
    bytes[0] = static_cast<std::uint8_t>(a);
    bytes[1] = static_cast<std::uint8_t>(b);
    return comment + ms::encode_base64(bytes) + "\n";
  };
  const Case keys[] = {
      {pub, ""},
      {"untrusted comment: x\n", "Invalid encoding in minisign data"},
      {"comment: x\n" + key_line + "\n", "Invalid encoding in minisign data"},
      {comment + key_line.substr(0, 52) + "\n", "Invalid encoding in minisign data"},
      {comment + key_line + "\nextra\n", "Invalid encoding in minisign data"},
      {with_alg('E', 'D'), "This signature algorithm is not supported by this implementation"},
  };
  for (const auto& c : keys) {
    auto parsed = ms::parse_public_key(c.text);
    EXPECT_EQ(parsed ? "" : parsed.error().message, c.error) << c.text;
  }

  TempDir dir;
  const std::string sig = tool_signature(dir, "x", false, "t");
  std::vector<std::string> lines;
  std::stringstream in(sig);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4U);
  auto sig_bytes = *ms::decode_base64(lines[1]);
  sig_bytes[1] = 'x';
  const Case sigs[] = {
      {sig, ""},
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", "Invalid encoding in minisign data"},
      {lines[0] + "\n" + lines[1] + "\nuntrusted comment: t\n" + lines[3] + "\n",
       "Invalid encoding in minisign data"},
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n",
       "Invalid encoding in minisign data"},
      {lines[0] + "\n" + ms::encode_base64(sig_bytes) + "\n" + lines[2] + "\n" + lines[3],
       "Unexpected signature algorithm"},
  };
  for (const auto& c : sigs) {
    auto parsed = ms::parse_signature(c.text);
    EXPECT_EQ(parsed ? "" : parsed.error().message, c.error) << c.text;
  }
}

TEST(UpdaterMinisign, OuterBase64AndUtf8AreCheckedFirst) {
  EXPECT_EQ(ms::decode_signature("ab!d").error().message, "Invalid symbol 33, offset 2.");
  EXPECT_EQ(ms::decode_signature("abcde").error().message, "Invalid input length");
  EXPECT_EQ(ms::decode_base64("QR==").error().message, "Invalid last symbol 82, offset 1.");
  auto not_text = ms::decode_signature(ms::encode_base64(std::vector<std::uint8_t>{0xff, 0xfe}));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message,
            "invalid utf-8 in the signature `//4=`: it must be the Base64 text of the signature "
            "file");
  auto key = ms::decode_public_key(ms::encode_base64(std::vector<std::uint8_t>{0xc0, 0x80}));
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message.find("Base64 text of the public key file"), std::string::npos);
  for (const std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto round = ms::decode_base64(b64(text));
    ASSERT_TRUE(round) << text;
    EXPECT_EQ(std::string(round->begin(), round->end()), text);
  }
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(ms::comment_field("timestamp:1\tfile:a", "version"), std::nullopt);
  EXPECT_EQ(ms::comment_field("aversion:2\tversion:1.0.0", "version"), "1.0.0");
}

}  // namespace
