// Bridge requests as a hostile page could shape them: the input is split at
// its first three newlines into method, path, origin and body. Decoding must
// never crash, and whatever decodes and passes the access check must be one of
// the few things the program lets pages call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access_policy.hpp"
#include "bridge.hpp"
#include "names.hpp"
#include "runtime/access.hpp"
#include "runtime/endpoints.hpp"

namespace {

using runtime::detail::decode_args;
using runtime::detail::decode_call;
using runtime::detail::decode_command;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string_view next_field(std::string_view& input) {
  auto end = input.find('\n');
  auto field = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return field;
}

bool digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The console's origins, spelt out independently of the matcher.
bool console_origin(std::string_view origin) {
  constexpr std::string_view prefix = "http://127.0.0.1";
  if (!origin.starts_with(prefix)) return false;
  origin.remove_prefix(prefix.size());
  return origin.empty() || (origin.starts_with(':') && digits(origin.substr(1)));
}

// Whether nlohmann's strict UTF-8 check takes the text.
bool json_utf8(const std::string& text) {
  try {
    static_cast<void>(nlohmann::json(text).dump());
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A second, plain decoder: whether every escape is well formed, and the bytes.
bool plain_decode(std::string_view path, std::string& out) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return false;
    const int hi = hex_digit(path[i + 1]);
    const int lo = hex_digit(path[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// How deep arrays and objects nest, counted without recursion.
std::size_t depth_of(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::string percent_encode(std::string_view text) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += hex[byte >> 4U];
    out += hex[byte & 0xFU];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const runtime::AccessPolicy policy = app_lib::access_policy();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto method = next_field(input);
  const auto path = next_field(input);
  const auto origin = next_field(input);
  const auto body = input;

  auto call = decode_call(method, path, body);
  auto command = decode_command(path);
  // The whole is exactly its parts, in order.
  check(call.has_value() ==
        (method == "POST" && command.has_value() && decode_args(*command, body).has_value()));
  std::string raw;
  const bool escapes = plain_decode(path, raw);
  check(command.has_value() ==
        (escapes && !raw.empty() && raw.find('\0') == std::string::npos && json_utf8(raw)));
  if (command) {
    check(*command == raw);
    const std::string& name = *command;
    check(!name.empty() && name.find('\0') == std::string::npos);
    auto again = decode_command("/" + percent_encode(name));
    check(again && *again == name);
  }
  if (call) {
    check(call->command == *command);
    check(call->args.is_object());
    check(!body.empty() || call->args.empty());
    check(depth_of(call->args) <= runtime::detail::max_call_depth);
    static_cast<void>(call->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Every object that is shallow enough decodes, to the same value; nothing
  // else does. The plain parser builds deep values without recursing.
  if (command && !body.empty() && body.size() <= runtime::detail::max_call_body) {
    auto plain = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    const bool fits = !plain.is_discarded() && plain.is_object() &&
                      depth_of(plain) <= runtime::detail::max_call_depth;
    auto args = decode_args(*command, body);
    check(args.has_value() == fits);
    if (fits) check(*args == plain);
  }

  check(runtime::access::origin_matches(policy.remote_pattern, origin) == console_origin(origin));
  static_cast<void>(runtime::access::origin_matches(path, origin));
  static_cast<void>(runtime::access::origin_matches(origin, origin));

  const std::string name = command ? *command : std::string(path);
  const bool allowed = runtime::access::allowed(policy, name, "main", origin);
  if (allowed) {
    check(origin == runtime::app_origin(app_lib::runtime_names()) || console_origin(origin));
  }
  // Only the main window's pages may call, whatever they send.
  for (std::string_view label : {"", "main2", "Main", "other", "main "}) {
    check(!runtime::access::allowed(policy, name, label, origin));
  }
  return 0;
}
