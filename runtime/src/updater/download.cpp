/*
 * Brings an update's archive over https into a staged file beside the bundle and hands it back
 * only after its minisign signature and signed version have been checked. download makes the early
 * refusals, creates the file and runs fetch, which passes each chunk to the file, then to the
 * hash, then to the progress sink. A pre-hashed signature is finished from that running hash;
 * another kind is verified over a mapping of the completed file. The version in the trusted
 * comment is compared last.
 */
#include "download.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "../os_error.hpp"
#include "install.hpp"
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
  // If only one of the two parses, the texts decide.
  if (a && b) return compare(*a, *b) == 0;
  return without_v(signed_text) == without_v(announced_text);
}

std::string too_large(std::uint64_t max_bytes) {
  return fmt::format("the update archive is larger than the limit of {} bytes", max_bytes);
}

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "https://";
}

// The staged file, read-only in memory, for the legacy signature that covers
// the archive itself; the pages come from the file, not from the heap.
class Mapping {
 public:
  Mapping(int fd, std::uint64_t size) : size_(size) {
    // mmap refuses a length of zero, so an empty file stays unmapped, with no error and an empty
    // span. A failed mapping gives an empty span too, which is why error() must be asked before
    // bytes() is used.
    if (size_ == 0) return;
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) {
      error_ = errno;
    } else {
      data_ = at;
    }
  }
  // One object owns the mapping; a copy would unmap the same pages a second time.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&&) = delete;
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    if (data_ == nullptr) return {};
    return {static_cast<const std::uint8_t*>(data_), size_};
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  int error_ = 0;
};

}  // namespace

Result<void> fetch(const Update& update, const CallOptions& options, const std::string& ca_file,
                   std::uint64_t max_bytes, const ProgressSink& progress, StagedFile& into,
                   const ChunkSink& on_chunk) {
  if (!is_https(update.artifact.url)) {
    return fail(
        fmt::format("the update archive must be downloaded over https: `{}`", update.artifact.url));
  }
  http::ClientSettings client_settings;
  client_settings.protocols = "https";
  client_settings.ca_file = ca_file;
  client_settings.user_agent = user_agent();
  // The call's own timeout wins over the one kept from the check; with neither, the client's
  // default stays.
  if (auto timeout = options.timeout ? options.timeout : update.timeout) {
    client_settings.total_timeout = *timeout;
  }
  if (update.proxy) client_settings.proxy = *update.proxy;
  auto client = http::Client::create(client_settings);
  if (!client) return client.error();

  // The check's headers come first, then the call's; a name in both is sent twice rather than
  // replaced. The accept test is exact because names are in lower case.
  Headers headers = update.headers;
  headers.insert(headers.end(), options.headers.begin(), options.headers.end());
  if (std::none_of(headers.begin(), headers.end(),
                   [](const auto& h) { return h.first == "accept"; })) {
    headers.emplace_back("accept", "application/octet-stream");
  }
  http::Request request{update.artifact.url, headers, {}, 10, options.stop};
  // Kept outside the callback so that the status sink can name the refused address. It is tested
  // there before the status, which would otherwise be reported as a plain failed request.
  std::optional<std::string> refused_redirect;
  request.follow = [&](std::string_view to) -> std::optional<std::string> {
    if (!is_https(to)) {
      refused_redirect = std::string(to);
      return std::nullopt;
    }
    return std::string(to);
  };

  std::optional<std::uint64_t> length;
  bool started = false;
  http::Sink sink;
  sink.length = [&](std::optional<std::uint64_t> n) { length = n; };
  sink.status = [&](int status) -> Result<void> {
    if (refused_redirect) {
      return fail(
          fmt::format("the update archive must be downloaded over https: redirected to `{}`",
                      *refused_redirect));
    }
    if (status < 200 || status > 299) {
      return fail(fmt::format("Download request failed with status: {} {}", status,
                              http::reason_phrase(status).value_or("<unknown status code>")));
    }
    // Refuses by the announced length before any of the body is stored. Without a length, the
    // limit is applied chunk by chunk below.
    if (length && *length > max_bytes) return fail(too_large(max_bytes));
    return {};
  };
  sink.chunk = [&](std::string_view chunk) -> Result<void> {
    // Sent with the first chunk, not with the status, so a refused response starts no progress. An
    // empty body therefore gives Finished alone.
    if (!started) {
      started = true;
      progress(
          {{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json()}}}});
    }
    // Subtracting avoids a sum that could overflow; it needs into.size() to be at most max_bytes,
    // which holds for a file that starts empty because each append passed this test. With a limit
    // of 100 and 90 stored, a chunk of 10 is taken and one of 11 refused.
    if (chunk.size() > max_bytes - into.size()) return fail(too_large(max_bytes));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                              chunk.size());
    // Stored first, so the hash and the progress count cover only bytes that reached the file.
    if (auto stored = into.append(bytes); !stored) return stored;
    if (on_chunk) on_chunk(bytes);
    progress({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    return {};
  };
  http::Outcome outcome = client->get(request, sink);
  // A failed transfer returns here without a Finished event, and `into` keeps what had arrived.
  if (outcome.step != http::Outcome::Step::Done) return fail(outcome.message);
  progress({{"event", "Finished"}});
  return {};
}

// The trusted comment's version: field, when there is one, against the announced version.
Result<void> check_signed_version(const Update& update, const minisign::Signature& signature) {
  // A signature without the field passes: there is no signed version to compare.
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

Result<void> check_before_download(const Update& update, const Settings& settings) {
  if (is_package_managed(update.bundle)) return fail(std::string(kPackageManagedMessage));
  // Only whether the key decodes matters here; download decodes it again for use.
  auto key = minisign::decode_public_key(settings.pubkey);
  if (!key) return key.error();
  return {};
}

Result<StagedFile> download(const Update& update, const CallOptions& options,
                            const Settings& settings, const ProgressSink& progress) {
  if (auto ok = check_before_download(update, settings); !ok) return ok.error();
  auto key = minisign::decode_public_key(settings.pubkey);
  if (!key) return key.error();
  // Decoded first, reported after the body as the check's first steps.
  auto signature = minisign::decode_signature(update.artifact.signature);
  // Stays empty for a signature that did not decode or is not pre-hashed; the chunk callback then
  // does nothing.
  std::optional<minisign::Verifier> hashing;
  if (signature && signature->prehashed) hashing.emplace(*key, *signature);
  const std::string name = update.bundle.filename().string();
  // For Foo.app the prefix is ".Foo.app.download-". It differs from the two prefixes install
  // clears away, so that cleaning does not match this file.
  auto file = StagedFile::create(update.bundle.parent_path(), "." + name + ".download-");
  if (!file) return file.error();
  auto fetched = fetch(update, options, settings.ca_file, settings.max_download, progress, *file,
                       [&](std::span<const std::uint8_t> chunk) {
                         if (hashing) hashing->update(chunk);
                       });
  if (!fetched) return fetched.error();
  if (!signature) return signature.error();
  Result<void> verified;
  if (hashing) {
    verified = hashing->finish();
  } else {
    // The mapping must outlive verify, which reads the span it hands out.
    const Mapping mapped(file->fd(), file->size());
    if (mapped.error() != 0) {
      return fail("failed to read the update archive: " + platform::system_error(mapped.error()));
    }
    verified = minisign::verify(*key, *signature, mapped.bytes());
  }
  if (!verified) return verified.error();
  // Comes after verification because until then the trusted comment is only text from the
  // manifest.
  if (auto ok = check_signed_version(update, *signature); !ok) return ok.error();
  return file;
}

}  // namespace runtime::updater
