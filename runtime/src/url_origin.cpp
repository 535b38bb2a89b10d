// The origin of a URL, as documents and their requests name it.
#include <string>
#include <string_view>
#include <utility>

#include "runtime/url.hpp"

namespace runtime::url {

std::string origin_of(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return {};
  if (parsed->scheme == "blob" && parsed->opaque_path && !parsed->path.empty()) {
    auto inner = parse(parsed->path.front());
    if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return {};
    parsed = std::move(inner);
  }
  if (!parsed->host || parsed->host->kind == Host::Kind::Empty) return {};
  std::string origin = parsed->scheme + "://" + serialize_host(*parsed->host);
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

}  // namespace runtime::url
