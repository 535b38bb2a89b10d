/*
 * Builds the response records for embedded assets and for bridge answers, setting the headers each
 * kind needs.
 */
#include "scheme_responses.hpp"

#include "runtime/assets.hpp"
#include "runtime/endpoints.hpp"

namespace runtime::detail {

Result<SchemeResponse> asset_response(const Context& context, std::string_view host,
                                      std::string_view path) {
  // The host is checked before any lookup, so an asset is served under app_host only.
  if (host != app_host) return fail("unknown host");
  auto served = assets::serve(context.assets, path);
  if (!served) return served.error();
  SchemeResponse response{200, served->mime, {}, std::move(served->body)};
  if (served->is_html() && !context.csp.empty()) {
    response.headers.emplace_back("Content-Security-Policy", context.csp);
  }
  // no-cache permits a stored copy but demands revalidation before reuse; the bridge's no-store
  // forbids keeping one.
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

SchemeResponse bridge_response(const std::string& origin, int status, std::string body) {
  SchemeResponse response{
      status, "application/json", {{"Cache-Control", "no-store"}}, std::move(body)};
  // Only the caller's own origin may read the answer.
  if (!origin.empty()) response.headers.emplace_back("Access-Control-Allow-Origin", origin);
  return response;
}

}  // namespace runtime::detail
