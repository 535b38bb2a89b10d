#pragma once
// The transfer of a checked download request: a GET on a client of its own,
// the body streamed through a small write buffer into the destination file.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "backend_download/request.hpp"
#include "runtime/result.hpp"

namespace app_lib::backend_download {

inline constexpr std::size_t kWriteBufferSize = 8192;
// The largest body chunk the client hands over: with the buffer, all the
// memory a transfer holds whatever the file's size.
inline constexpr std::size_t kChunkSize = std::size_t{100} * 1024;
// Redirects are followed only while they stay on plain HTTP and the loopback
// hosts the request itself must target, and at most this many times; any
// other redirect is the answer.
inline constexpr int kMaxRedirects = 10;

struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // From the start of the connection to the end of the body.
  std::chrono::milliseconds total{std::chrono::seconds(1800)};
};

// "404 Not Found"; "<unknown status code>" stands in for a missing phrase.
std::string status_text(int status);

// Blocks until the body is flushed to the file, a step fails, or the stop is
// requested (a request failure then).
runtime::Result<void> transfer(const ValidRequest& request, const Limits& limits = {},
                               std::stop_token stop = {});

// The checks, then the transfer.
runtime::Result<void> download(const DownloadBackendFileRequest& request, const Limits& limits = {},
                               std::stop_token stop = {});

}  // namespace app_lib::backend_download
