/*
 * Asks the configured endpoints in turn for a release manifest and decides whether it offers a
 * newer version with an archive for this build. The executable's bundle and the current version
 * are resolved before any request, so a bad setting fails without network traffic. The first
 * manifest that parses ends the loop; its version and artifact are then judged together. The
 * resulting Update carries the manifest, the artifact, the bundle and the call's options on to the
 * download. Nothing is kept between calls.
 */
#include "check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "runtime/http.hpp"
#include "runtime/log.hpp"
#include "runtime/url.hpp"

namespace runtime::updater {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kTarget = "runtime::updater";
// A manifest is a few kilobytes; anything this large is not one.
constexpr std::size_t kMaxManifest = std::size_t{16} << 20U;

// isalnum depends on the locale, so the 0x80 bound keeps bytes outside ASCII out. A '-' passes
// through the list; ':' and a space fail both tests.
bool is_token_char(unsigned char c) {
  return (std::isalnum(c) != 0 && c < 0x80) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Compares names exactly, so it relies on them being in lower case, as parse_headers leaves them.
bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return h.first == name; });
}

}  // namespace

std::vector<std::string> platform_keys(const std::string& os, const std::string& arch) {
  return {os + "-" + arch + "-app", os + "-" + arch};
}

// Works on the path's text alone: /Applications/Foo.app/Contents/MacOS/foo gives
// /Applications/Foo.app after three parents. Links are not resolved and the disk is not consulted.
Result<fs::path> bundle_of(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app" || bundle.parent_path() == bundle) {
    return fail("Failed to determine updater package extract path.");
  }
  return bundle;
}

// null means no headers. One bad pair refuses the whole list, and repeated names are kept in their
// order.
Result<Headers> parse_headers(const json& value) {
  Headers headers;
  if (value.is_null()) return headers;
  if (!value.is_array()) return fail("expected an array of [name, value] pairs");
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return fail("expected an array of [name, value] pairs");
    }
    std::string name = pair[0].get<std::string>();
    const auto& text = pair[1].get_ref<const std::string&>();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        })) {
      return fail("invalid HTTP header name");
    }
    for (const char ch : text) {
      // Without the cast, a signed char of 0x80 or above would be negative and count as a control
      // character. CR and LF are refused here, so a value cannot start another header line; tab is
      // the one control character let through.
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("failed to parse header value");
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    headers.emplace_back(std::move(name), text);
  }
  return headers;
}

// A missing date or missing notes become JSON null, so the page finds the same keys each time.
json describe(const Update& update, std::uint64_t rid) {
  return {{"rid", rid},
          {"currentVersion", update.current_version},
          {"version", update.manifest.version_text},
          {"date", update.manifest.pub_date ? json(*update.manifest.pub_date) : json()},
          {"body", update.manifest.notes ? json(*update.manifest.notes) : json()},
          {"rawJson", update.raw}};
}

std::string user_agent() {
  return "runtime-updater/" RUNTIME_VERSION;
}

Result<std::optional<Update>> check(const Settings& settings, const CallOptions& options) {
  auto bundle = bundle_of(settings.executable);
  if (!bundle) return bundle.error();
  auto current = parse_version(settings.current_version);
  if (!current) return current.error();

  http::ClientSettings client_settings;
  client_settings.protocols = "https";
  client_settings.ca_file = settings.ca_file;
  client_settings.user_agent = user_agent();
  if (options.timeout) client_settings.total_timeout = *options.timeout;
  if (options.proxy) client_settings.proxy = *options.proxy;
  auto client = http::Client::create(client_settings);
  if (!client) return client.error();

  Headers headers = options.headers;
  if (!has_header(headers, "accept")) headers.emplace_back("accept", "application/json");

  // The last transport or manifest failure, returned if no later endpoint gives a manifest. A bad
  // status is only logged: if the first endpoint times out and the second answers 500, the caller
  // gets the timeout's message.
  std::optional<Error> remembered;
  std::optional<Manifest> manifest;
  json raw;
  for (const auto& endpoint : settings.endpoints) {
    log::debug(kTarget, "checking for updates " + url::redact(endpoint));
    int status = 0;
    std::string body;
    http::Request request{endpoint, headers, {}, 10, options.stop};
    request.follow = [](std::string_view to) -> std::optional<std::string> {
      if (!to.starts_with("https://")) return std::nullopt;
      return std::string(to);
    };
    http::Sink sink;
    sink.status = [&](int code) -> Result<void> {
      status = code;
      return {};
    };
    sink.chunk = [&](std::string_view chunk) -> Result<void> {
      // Tested before the append, so the body never grows past 16 MiB.
      if (body.size() + chunk.size() > kMaxManifest) return fail("the release JSON is too large");
      body.append(chunk);
      return {};
    };
    http::Outcome outcome = client->get(request, sink);
    if (outcome.step == http::Outcome::Step::Request || outcome.step == http::Outcome::Step::Body) {
      log::error(kTarget, "failed to check for updates: " + outcome.message);
      remembered = fail(outcome.message);
      continue;
    }
    // Judged before the sink's refusal below: an oversized error page only skips its endpoint,
    // while an oversized successful body ends the check.
    if (status < 200 || status > 299) {
      log::error(kTarget, "update endpoint did not respond with a successful status code");
      continue;
    }
    // 204 is an answer, not a failure: no update is due, and the remaining endpoints are not
    // asked.
    if (status == 204) {
      log::debug(kTarget, "update endpoint returned 204 No Content");
      return std::optional<Update>{};
    }
    if (outcome.step == http::Outcome::Step::Sink) return fail(outcome.message);
    // With exceptions turned off, bad input gives a discarded value. Text that is not JSON ends
    // the check, but JSON that is not a manifest moves on to the next endpoint.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
      return fail("error decoding response body: the release JSON is not valid JSON");
    }
    log::debug(kTarget, "update response: " + parsed.dump());
    auto read = parse_manifest(parsed);
    if (!read) {
      log::error(kTarget, "failed to deserialize update response: " + read.error().message);
      remembered = read.error();
      continue;
    }
    log::debug(kTarget, "parsed release response " + parsed.dump());
    manifest = std::move(*read);
    raw = std::move(parsed);
    // An earlier endpoint's failure must go, or the test after the loop would return it in spite
    // of this manifest.
    remembered.reset();
    break;
  }
  if (remembered) return *remembered;
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  // Strictly greater: an equal or older version is no update.
  const bool due = compare(manifest->version, *current) > 0;
  // Chosen whether or not an update is due: a manifest without this build fails either way.
  const auto keys = platform_keys(settings.os, settings.arch);
  // This loop only logs the keys up to the first match; select_artifact makes the choice.
  if (!options.target && manifest->has_platforms) {
    for (const auto& key : keys) {
      log::debug(kTarget, fmt::format("Searching for updater target '{}' in release data", key));
      if (manifest->platforms.contains(key)) break;
    }
  }
  auto artifact = select_artifact(*manifest, options.target, keys);
  if (!artifact) return artifact.error();
  if (!due) return std::optional<Update>{};

  Update update;
  update.current_version = settings.current_version;
  update.manifest = std::move(*manifest);
  update.raw = std::move(raw);
  update.artifact = std::move(*artifact);
  update.bundle = std::move(*bundle);
  // Taken from the call, not from the local list with its JSON accept, so that fetch can add its
  // own accept for the archive.
  update.headers = options.headers;
  update.timeout = options.timeout;
  update.proxy = options.proxy;
  return std::optional<Update>(std::move(update));
}

}  // namespace runtime::updater
