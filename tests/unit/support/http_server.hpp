/*
 * Accepts connections on a port the kernel picks and gives each its own thread, which reads a
 * request head, logs it, runs the handler and closes the socket. The thread list and the request
 * log are shared between threads under one mutex. Destruction ends the accepting thread first and
 * then waits for the connection threads, so handlers must return for the server to go away.
 */
#pragma once
// A small HTTP/1.1 server on a loopback address for tests: one thread per
// connection, one request per connection, answered by the test's handler,
// which writes the raw response (and may stop half-way or dawdle).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// Holds the request line and headers only. Reading stops at the blank line, so a body is left on
// the socket, and the HTTP version is not kept.
struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent

  // The first value of a header, by name in any case; nullptr when absent.
  [[nodiscard]] const std::string* header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      // The sizes are compared first because std::equal gets no end for the second range and would
      // read past a shorter name.
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            // Passing a negative char to tolower is undefined, hence the casts.
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        // Points into this request, so it must not outlive it.
        return &value;
      }
    }
    return nullptr;
  }
};

// The connection a handler answers on.
class HttpReply {
 public:
  // The descriptor is borrowed: serve() closes it after the handler returns.
  explicit HttpReply(int fd) : fd_(fd) {}
  // False once the peer has gone.
  bool write(std::string_view bytes) const {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a vanished peer into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A whole response with Content-Length and Connection: close.
  bool respond(int status, std::string_view reason, std::string_view body,
               std::string_view extra_headers = "") {
    // Each extra header must bring its own line ending, as in "ETag: x\r\n", because only the
    // closing blank line is added after them. The body is not sent if the head failed.
    return write("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                 "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n") &&
           write(body);
  }

 private:
  int fd_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpReply&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, const std::string& address = "127.0.0.1")
      : handler_(std::move(handler)),
        address_(address),
        listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (listener_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 asks for any free port, so servers can run side by side; getsockname below reads back
    // the one given.
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0) {
      ::close(listener_);
      throw std::runtime_error("bind or listen failed on " + address);
    }
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Started last, once the listener and port are set. A constructor that throws earlier has no
    // thread to join.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The threads hold this object's address, so it can be neither copied nor moved.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  HttpServer(HttpServer&&) = delete;
  HttpServer& operator=(HttpServer&&) = delete;

  ~HttpServer() {
    // Set before the shutdown wakes accept, so the loop sees the flag and returns. The listener is
    // closed only after the join, while nothing else uses its number.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
      // With the acceptor gone no thread can be added. The list is taken out under the lock but
      // joined without it, since serve() needs the same lock to log its request and would
      // otherwise deadlock.
      const std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
  }
  // A copy taken under the lock. Requests are logged before the handler runs, so one that has been
  // answered is already here.
  [[nodiscard]] std::vector<HttpRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      const std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char byte = 0;
    // One byte at a time, so nothing past the blank line is consumed; the head is capped at 65536
    // bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (::recv(fd, &byte, 1, 0) != 1) break;
      head.push_back(byte);
    }
    HttpRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    // For "GET /a HTTP/1.1" the first space is at 3 and the last at 6, so 2 characters from index
    // 4 give "/a".
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // An empty line, where the next line ending sits right at the start, closes the headers.
      if (line_end == std::string::npos || line_end == start) break;
      const std::string line = head.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    HttpReply reply(fd);
    // Runs without the lock, so handlers of several connections may run at once and must guard
    // what they share.
    handler_(request, reply);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  HttpHandler handler_;
  std::string address_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<HttpRequest> requests_;
};

// Bytes that show any shift or loss: byte i is i mod 251.
inline std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // 251 does not divide the usual block sizes: losing 4096 bytes shifts the values by 80, where a
  // period of 256 would hide the loss.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

}  // namespace test_support
