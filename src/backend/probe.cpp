#include "backend/probe.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stop_token>
#include <utility>

#include "names.hpp"
#include "runtime/endpoints.hpp"
#include "runtime/http.hpp"
#include "runtime/log.hpp"

namespace app_lib::backend::probe {
namespace {

constexpr std::string_view kTarget = "app_lib::backend::events";
// As long as the page gives each of its own probes.
constexpr std::chrono::milliseconds kTimeout{2500};

std::string status_text(int status) {
  const std::optional<std::string_view> reason = runtime::http::reason_phrase(status);
  return reason ? fmt::format("{} {}", status, *reason) : std::to_string(status);
}

Answer get(std::uint16_t port, const std::string& origin, std::stop_token stop) {
  Answer answer;
  runtime::http::ClientSettings settings;
  settings.use_proxy = false;
  settings.connect_timeout = kTimeout;
  settings.total_timeout = kTimeout;
  settings.loopback_only = true;
  settings.protocols = "http";
  auto client = runtime::http::Client::create(settings);
  if (!client) {
    answer.failure = client.error().message;
    return answer;
  }
  runtime::http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}/api/version", port);
  request.headers = {{"origin", origin}};
  request.stop = std::move(stop);
  runtime::http::Sink sink;
  sink.headers = [&answer](const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
      if (name == "access-control-allow-origin") answer.allow_origin.push_back(value);
    }
  };
  sink.status = [&answer](int status) -> runtime::Result<void> {
    answer.status = status;
    return {};
  };
  sink.chunk = [](std::string_view /*chunk*/) -> runtime::Result<void> { return {}; };
  const runtime::http::Outcome outcome = client->get(request, sink);
  if (outcome.step == runtime::http::Outcome::Step::Request) answer.failure = outcome.message;
  return answer;
}

}  // namespace

std::vector<std::string> problems(const Answer& answer, std::uint16_t port,
                                  std::string_view origin) {
  const std::string where = fmt::format("/api/version on port {}", port);
  if (answer.failure) {
    return {fmt::format("{} gave no answer: {}; the page waits for a 2xx answer there", where,
                        *answer.failure)};
  }
  std::vector<std::string> found;
  if (answer.status < 200 || answer.status > 299) {
    found.push_back(fmt::format("{} answered {}; the page waits for a 2xx status", where,
                                status_text(answer.status)));
  }
  if (answer.allow_origin.empty()) {
    found.push_back(fmt::format(
        "{} answered without Access-Control-Allow-Origin; the page at {} cannot read it "
        "without Access-Control-Allow-Origin: {}",
        where, origin, origin));
  } else if (answer.allow_origin.size() > 1) {
    found.push_back(
        fmt::format("{} answered {} Access-Control-Allow-Origin headers; the page at {} needs one",
                    where, answer.allow_origin.size(), origin));
  } else if (answer.allow_origin.front() != origin && answer.allow_origin.front() != "*") {
    found.push_back(
        fmt::format("{} answered Access-Control-Allow-Origin: {}; the page at {} needs "
                    "Access-Control-Allow-Origin: {}",
                    where, answer.allow_origin.front(), origin, origin));
  }
  return found;
}

void check_version(const runtime::AppHandle& app, std::uint64_t generation, std::uint16_t port) {
  std::string origin = runtime::app_origin(runtime_names());
  // A runtime that is shutting down drops the probe: nothing to say then.
  (void)app.async().spawn_blocking(
      [generation, port, origin = std::move(origin)](const std::stop_token& stop) {
        const Answer answer = get(port, origin, stop);
        if (stop.stop_requested()) return;
        for (const std::string& problem : problems(answer, port, origin)) {
          runtime::log::warn(kTarget, fmt::format("[backend:{}] {}", generation, problem));
        }
      });
}

}  // namespace app_lib::backend::probe
