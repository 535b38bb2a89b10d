/*
 * Downloads an update's archive into memory, reports progress, and checks its minisign signature
 * and signed version. A download decodes the key and signature before the transfer, so that a
 * pre-hashed signature can be fed chunk by chunk, and it hands out the bytes only after both
 * checks pass. The same checks can also be run on bytes already in memory.
 */
#include "download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "minisign.hpp"
#include "runtime/http.hpp"

namespace runtime::updater {

namespace {

using json = nlohmann::json;

// Two texts name the same version when both are semantic versions equal as
// versions, or, failing that, are the same text.
bool same_version(std::string_view signed_text, std::string_view announced_text) {
  auto a = parse_version(signed_text);
  auto b = parse_version(announced_text);
  if (a && b) return compare(*a, *b) == 0;
  return without_v(signed_text) == without_v(announced_text);
}

}  // namespace

Result<std::vector<std::uint8_t>> fetch(const Update& update, const CallOptions& options,
                                        const std::string& ca_file, const ProgressSink& progress,
                                        const ChunkSink& on_chunk) {
  http::ClientSettings client_settings;
  client_settings.ca_file = ca_file;
  client_settings.user_agent = user_agent();
  // The timeout of this call wins over the one kept from the check; with neither, the client's
  // default stands.
  if (auto timeout = options.timeout ? options.timeout : update.timeout) {
    client_settings.total_timeout = *timeout;
  }
  if (update.proxy) client_settings.proxy = *update.proxy;
  auto client = http::Client::create(client_settings);
  if (!client) return client.error();

  Headers headers = update.headers;
  // Appended, not merged: a name given to both the check and this call is in the list twice.
  headers.insert(headers.end(), options.headers.begin(), options.headers.end());
  if (std::none_of(headers.begin(), headers.end(),
                   [](const auto& h) { return h.first == "accept"; })) {
    headers.emplace_back("accept", "application/octet-stream");
  }
  http::Request request{update.artifact.url, headers, {}, 10, options.stop};
  request.follow = [](std::string_view to) { return std::optional<std::string>(to); };

  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> length;
  bool started = false;
  http::Sink sink;
  sink.length = [&](std::optional<std::uint64_t> n) { length = n; };
  sink.status = [&](int status) -> Result<void> {
    if (status < 200 || status > 299) {
      return fail(fmt::format("Download request failed with status: {} {}", status,
                              http::reason_phrase(status).value_or("<unknown status code>")));
    }
    // The announced length only sizes the buffer. From 1 << 32 bytes (4 GiB) up nothing is
    // reserved, and the vector grows with the chunks.
    if (length && *length < (std::uint64_t{1} << 32U)) bytes.reserve(*length);
    return {};
  };
  sink.chunk = [&](std::string_view chunk) -> Result<void> {
    // Sent with the first chunk, so an empty body yields Finished without Started.
    if (!started) {
      started = true;
      progress(
          {{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json()}}}});
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    // Tested because the default argument is an empty function, and calling that throws.
    // `progress` is called untested, so it must hold a function.
    if (on_chunk) on_chunk({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
    progress({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    return {};
  };
  http::Outcome outcome = client->get(request, sink);
  if (outcome.step != http::Outcome::Step::Done) return fail(outcome.message);
  // Marks the end of the transfer, not acceptance: in a download the signature is judged after
  // this event.
  progress({{"event", "Finished"}});
  return bytes;
}

// The trusted comment's version: field, when there is one, against the announced version.
Result<void> check_signed_version(const Update& update, const minisign::Signature& signature) {
  // A comment without the field passes. Call this after the signature has been verified, since
  // until then the comment is unproven text.
  if (auto field = minisign::comment_field(signature.trusted_comment, "version")) {
    const std::string_view signed_version = without_v(*field);
    if (!same_version(signed_version, update.manifest.version_text)) {
      return fail(fmt::format(
          "The update was signed for version {} but the update endpoint announced version {}. "
          "The endpoint response may have been tampered with to force installing a different "
          "release.",
          signed_version, update.manifest.version_text));
    }
  }
  return {};
}

// Stops at the first failure, in the order key, signature text, signature over the bytes, signed
// version.
Result<void> verify_archive(const Update& update, const std::string& pubkey,
                            std::span<const std::uint8_t> bytes) {
  auto key = minisign::decode_public_key(pubkey);
  if (!key) return key.error();
  auto signature = minisign::decode_signature(update.artifact.signature);
  if (!signature) return signature.error();
  if (auto ok = minisign::verify(*key, *signature, bytes); !ok) return ok;
  return check_signed_version(update, *signature);
}

Result<std::vector<std::uint8_t>> download(const Update& update, const CallOptions& options,
                                           const Settings& settings, const ProgressSink& progress) {
  // Decoded first, reported after the body as the check's first steps.
  auto key = minisign::decode_public_key(settings.pubkey);
  auto signature = minisign::decode_signature(update.artifact.signature);
  std::optional<minisign::Verifier> hashing;
  // Stays empty if either failed to decode or the signature is not pre-hashed; the chunks are then
  // only collected.
  if (key && signature && signature->prehashed) hashing.emplace(*key, *signature);
  auto bytes =
      fetch(update, options, settings.ca_file, progress, [&](std::span<const std::uint8_t> chunk) {
        if (hashing) hashing->update(chunk);
      });
  // A transfer error comes before a key or signature that did not decode. These returns also make
  // the dereferences below valid.
  if (!bytes) return bytes.error();
  if (!key) return key.error();
  if (!signature) return signature.error();
  // A signature that is not pre-hashed covers the archive itself, so it needs the whole body at
  // once.
  auto verified = hashing ? hashing->finish() : minisign::verify(*key, *signature, *bytes);
  if (!verified) return verified.error();
  if (auto ok = check_signed_version(update, *signature); !ok) return ok.error();
  return bytes;
}

}  // namespace runtime::updater
