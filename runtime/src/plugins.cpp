/*
 * Vets the updater's settings and offers that check as a plugin whose callback takes them from the
 * context. validate_updater returns the message of the first rule that fails, in the order
 * endpoints, public key, size limits.
 */
#include "runtime/plugins.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "updater/minisign.hpp"

namespace runtime::plugins {

namespace {

std::string scheme_of(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = url.substr(0, colon);
  bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0 &&
               std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                 return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
               });
  if (!valid) return {};
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

Result<void> validate_updater(const UpdaterSettings& settings) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  for (const auto& endpoint : settings.endpoints) {
    std::string scheme = scheme_of(endpoint);
    // The first `://` must begin right where the scheme ends, so `https:a` fails here although its
    // scheme is well formed.
    if (scheme.empty() || endpoint.find("://") != scheme.size()) {
      return fail("failed to parse updater endpoint `" + endpoint + "`");
    }
    if (scheme != "https") {
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  // Every update would fail on it: better no start than a program that cannot update.
  if (auto key = updater::minisign::decode_public_key(settings.pubkey); !key) {
    return fail("the configured updater public key is not a minisign public key: " +
                key.error().message);
  }
  if (settings.max_download == 0 || settings.max_unpacked == 0) {
    return fail("the configured updater size limits must be greater than zero");
  }
  return {};
}

Plugin updater() {
  return Plugin{"updater",
                [](const Context& context) { return validate_updater(context.plugins.updater); }};
}

}  // namespace runtime::plugins
