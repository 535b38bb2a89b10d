// Addresses as the log may hold them.
#include <string>
#include <string_view>

#include "runtime/url.hpp"

namespace runtime::url {

namespace {

constexpr std::string_view kHidden = "***";

// What no parser accepts is still cut: at the first "?" or "#", and the
// authority's user info up to its last "@".
std::string redact_text(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t start = scheme_end + 3;
  const std::size_t end = text.find_first_of("/\\", start);
  const std::string_view authority = text.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += kHidden;
  out += text.substr(start + at);
  return out;
}

}  // namespace

std::string redact(std::string_view address) {
  auto parsed = parse(address);
  if (!parsed) return redact_text(address);
  Url url = std::move(*parsed);
  if (!url.username.empty() || !url.password.empty()) {
    url.username = kHidden;
    url.password.clear();
  }
  url.query.reset();
  url.fragment.reset();
  return serialize(url, false);
}

}  // namespace runtime::url
