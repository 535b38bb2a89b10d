#include "backend_download/transfer.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "runtime/file.hpp"
#include "runtime/http.hpp"
#include "runtime/sockets.hpp"

namespace app_lib::backend_download {

namespace {

using runtime::fail;
using runtime::Result;

// The backend is the user's own: a port that another user listens on serves
// no file of ours, and hears no request of the console's.
std::optional<std::string> refuse_other_users(std::string_view ip, int port) {
  const std::string where = ip.find(':') != std::string_view::npos
                                ? fmt::format("[{}]:{}", ip, port)
                                : fmt::format("{}:{}", ip, port);
  switch (runtime::sockets::listener_owner(ip, static_cast<std::uint16_t>(port))) {
    case runtime::sockets::Owner::User:
      return std::nullopt;
    case runtime::sockets::Owner::Other:
      return "the listening socket at " + where + " belongs to another user";
    case runtime::sockets::Owner::None:
      break;
  }
  return "no listening socket of this user at " + where;
}

// Puts a redirect target through the same check as the original URL. An empty result declines the
// hop, so a 302 pointing elsewhere ends up in the status callback and fails as "302 Found".
std::optional<std::string> follow_on_loopback(std::string_view target) {
  auto url = parse_local_backend_url(target);
  if (!url) return std::nullopt;
  return runtime::url::serialize(*url, false);
}

}  // namespace

std::string status_text(int status) {
  const auto phrase = runtime::http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : "<unknown status code>");
}

Result<void> transfer(const ValidRequest& request, const Limits& limits, std::stop_token stop) {
  runtime::http::ClientSettings settings;
  settings.use_proxy = false;
  settings.connect_timeout = limits.connect;
  settings.total_timeout = limits.total;
  settings.loopback_only = true;
  settings.peer_check = refuse_other_users;
  settings.protocols = "http";
  settings.chunk_size = kChunkSize;
  auto client = runtime::http::Client::create(settings);
  if (!client) return fail("failed to create download client: " + client.error().message);

  // Opened only once a 2xx status is in: any other answer leaves the disk alone.
  std::optional<runtime::file::BufferedWriter> out;
  runtime::http::Sink sink;
  sink.status = [&](int status) -> Result<void> {
    if (status < 200 || status > 299) {
      return fail("download request failed with status code " + status_text(status));
    }
    auto file = runtime::file::File::create(request.path);
    if (!file) return fail("failed to create file: " + file.error().message);
    out.emplace(std::move(*file), kWriteBufferSize);
    return {};
  };
  sink.chunk = [&](std::string_view chunk) -> Result<void> {
    if (auto written = out->write(chunk); !written) {
      return fail("failed to write file: " + written.error().message);
    }
    return {};
  };

  runtime::http::Request get;
  get.url = runtime::url::serialize(request.url, false);
  get.headers.assign(request.headers.begin(), request.headers.end());
  get.follow = follow_on_loopback;
  get.max_redirects = kMaxRedirects;
  get.stop = std::move(stop);
  const runtime::http::Outcome outcome = client->get(get, sink);
  switch (outcome.step) {
    case runtime::http::Outcome::Step::Done:
      break;
    case runtime::http::Outcome::Step::Request:
      return fail("download request failed: " + outcome.message);
    case runtime::http::Outcome::Step::Sink:
      return fail(outcome.message);
    case runtime::http::Outcome::Step::Body:
      return fail("failed to read response stream: " + outcome.message);
  }
  if (auto flushed = out->flush(); !flushed) {
    return fail("failed to flush file: " + flushed.error().message);
  }
  return {};
}

Result<void> download(const DownloadBackendFileRequest& request, const Limits& limits,
                      std::stop_token stop) {
  auto valid = validate(request);
  if (!valid) return valid.error();
  return transfer(*valid, limits, std::move(stop));
}

}  // namespace app_lib::backend_download
