#pragma once
// An HTTP client for GET requests whose answer is streamed to the caller chunk
// by chunk. Each client is used by one thread at a time and keeps its own
// connections; nothing is shared between clients.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace runtime::http {

struct ClientSettings {
  // false: no proxy, whatever the system or the environment configures.
  bool use_proxy = true;
  std::chrono::milliseconds connect_timeout{0};  // 0: the client's own default
  // From the start of the connection to the end of the body; 0: none.
  std::chrono::milliseconds total_timeout{0};
  // Refuse, before anything is sent, a connection whose peer is not a loopback
  // address, however its host name resolved.
  bool loopback_only = false;
  // Asked, before anything is sent on each connection, with the peer's address
  // and port; a text refuses the request with that text as its message.
  std::function<std::optional<std::string>(std::string_view ip, int port)> peer_check;
  std::string protocols = "http,https";
  // The largest body chunk handed over at once; 0: the client's default.
  std::size_t chunk_size = 0;
  // Every request through this proxy URL (when use_proxy is true); empty: the
  // library's default handling.
  std::string proxy;
  // The certificate authorities HTTPS peers are checked against; empty: the system's.
  std::string ca_file;
  std::string user_agent;  // empty: none sent
};

// Where a redirect may lead: the URL to request next, or nullopt to answer with
// the redirect response itself. It receives the target already resolved
// against the URL that was redirected.
using RedirectPolicy = std::function<std::optional<std::string>(std::string_view target)>;

struct Request {
  std::string url;
  // Names in lower case; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  RedirectPolicy follow;  // empty: redirects are answered as they are
  int max_redirects = 10;
  // A stop requested while the transfer runs ends it, within about a second,
  // with the message "the transfer was stopped".
  std::stop_token stop;
};

// What the caller does with the answer. status() is called once, when the
// headers of the final response are in; chunk() for each piece of its body.
// An error from either stops the transfer there, the body unread.
struct Sink {
  // Optional: the final response's Content-Length, if it has one, just before status().
  std::function<void(std::optional<std::uint64_t> length)> length;
  // Optional: the final response's headers, names in lower case, values
  // trimmed, in the order received, just before status().
  std::function<void(const std::vector<std::pair<std::string, std::string>>& headers)> headers;
  std::function<Result<void>(int status)> status;
  std::function<Result<void>(std::string_view chunk)> chunk;
};

struct Outcome {
  enum class Step : std::uint8_t {
    Done,     // the whole body was delivered
    Request,  // no final response: connection, time-out, malformed answer
    Sink,     // the sink's own error
    Body,     // reading the body failed after the status was delivered
  };
  Step step = Step::Done;
  std::string message;  // the client's text, or the sink's
};

class Client {
 public:
  static Result<Client> create(const ClientSettings& settings);

  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  Outcome get(const Request& request, const Sink& sink);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The registered reason phrase of a status code ("Not Found" for 404).
std::optional<std::string_view> reason_phrase(int status);

}  // namespace runtime::http
