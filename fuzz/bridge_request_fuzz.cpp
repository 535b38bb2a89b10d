// Bridge requests as a hostile page could shape them: the input is split at
// its first three newlines into method, path, origin and body. Decoding must
// never crash, and whatever decodes and passes the access check must be one of
// the few things the program lets pages call. The request also goes down the
// program's own request path (serve_bridge_request), from a document whose
// place was reported: a call reaches the program only if it is a POST, its
// name decodes, the policy allows it and its arguments decode.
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
#include "bridge_serve.hpp"
#include "names.hpp"
#include "runtime/access.hpp"
#include "runtime/endpoints.hpp"

namespace {

using runtime::detail::decode_args;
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

runtime::sockets::Owner users_own(std::string_view /*ip*/, std::uint16_t /*port*/) {
  return runtime::sockets::Owner::User;
}

// The request as the engine would report it, from a window whose top page is
// allowed and where the calling document reported its place.
class Request final : public runtime::detail::BridgeRequest, public runtime::detail::BridgeHost {
 public:
  Request(std::string_view method, std::string_view path, std::string_view origin,
          std::string_view body, const runtime::Names& names)
      : method_(method), path_(path), origin_(origin), body_(body), names_(names) {
    runtime::detail::record_place(places_, "0123456789abcdef0123456789abcdef",
                                  runtime::detail::FramePlace{origin_, {}, true});
  }
  int answers = 0;
  int status = 0;
  int calls = 0;
  bool body_read = false;
  std::string called;

  [[nodiscard]] std::string_view method() const override { return method_; }
  [[nodiscard]] std::string_view path() const override { return path_; }
  [[nodiscard]] std::string origin() const override { return origin_; }
  [[nodiscard]] std::string header(const std::string& name) const override {
    return name == names_.frame_header ? "0123456789abcdef0123456789abcdef" : "";
  }
  runtime::Result<std::string> read_body(std::size_t limit) override {
    body_read = true;
    return std::string(body_.substr(0, limit + 1));
  }
  void answer(int code, std::string /*body*/) override {
    ++answers;
    status = code;
  }
  runtime::Responder responder(std::string command,
                               std::shared_ptr<const bool> /*at_once*/) override {
    return {std::move(command),
            [this](bool ok, const nlohmann::json& /*value*/) { answer(ok ? 200 : 400, ""); }};
  }
  std::optional<runtime::detail::BridgeWindow> window() override {
    return runtime::detail::BridgeWindow{"main", true, true, "key", &links_, &places_};
  }
  void serve_dialog(runtime::detail::BridgeRequest& /*request*/) override { ++answers; }
  void keep_links_swept() override {}
  std::string random_token() override { return "token"; }
  void call(runtime::Invoke invoke) override {
    ++calls;
    called = invoke.command;
    invoke.resolve();
  }

 private:
  std::string method_;
  std::string path_;
  std::string origin_;
  std::string_view body_;
  const runtime::Names& names_;
  runtime::detail::FrameLinks links_;
  runtime::detail::FramePlaces places_;
};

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

  auto command = decode_command(path);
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
  auto args =
      command ? decode_args(*command, body) : runtime::Result<nlohmann::json>(command.error());
  if (args) {
    check(args->is_object());
    check(!body.empty() || args->empty());
    check(depth_of(*args) <= runtime::detail::max_call_depth);
    static_cast<void>(args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Every object that is shallow enough decodes, to the same value; nothing
  // else does. The plain parser builds deep values without recursing.
  if (command && !body.empty() && body.size() <= runtime::detail::max_call_body) {
    auto plain = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    // The parser stops at a NUL, which no JSON text holds.
    const bool fits = !plain.is_discarded() && plain.is_object() &&
                      depth_of(plain) <= runtime::detail::max_call_depth &&
                      body.find('\0') == std::string_view::npos;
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

  // The shipped order: the method first, then the routes, then a call's checks
  // before its body, then its arguments.
  static const runtime::Names names = app_lib::runtime_names();
  const runtime::detail::BridgeSettings settings{names, policy, users_own};
  const std::string origin_text(origin);
  Request request(method, path, origin_text, body, names);
  runtime::detail::serve_bridge_request(&settings, request, request);
  const bool is_link = path.starts_with("/.link/");
  const bool waits = method == "POST" && path == "/.link/poll";  // no link: 410, never waits
  check(request.answers + request.calls >= 1 || waits);
  if (method != "POST") {
    check(request.answers == 1 && request.status == 405 && request.calls == 0 &&
          !request.body_read);
  }
  if (request.calls > 0) {
    check(method == "POST" && !is_link && path != "/.dialog" && command && allowed &&
          args.has_value() && request.called == *command);
  }
  if (request.body_read && !is_link) check(method == "POST" && command && allowed);
  return 0;
}
