#include "backend_download/backend_download.hpp"

#include <memory>
#include <stop_token>
#include <utility>

namespace app_lib::backend_download {

namespace {

void answer(runtime::Responder& respond, const runtime::Result<void>& result) {
  if (result) {
    respond.resolve();
  } else {
    respond.reject(result.error().message);
  }
}

}  // namespace

void download_backend_file(const runtime::AppHandle& app, DownloadBackendFileRequest request,
                           runtime::Responder respond) {
  // Shared with the task only until it has started: a task that cannot start is
  // destroyed unrun, and the answer must still be given here. The runtime's
  // shutdown stops the transfer, which then answers with its error.
  auto owner = std::make_shared<runtime::Responder>(std::move(respond));
  auto started = app.async().spawn_blocking(
      [request = std::move(request), owner](const std::stop_token& stop) mutable {
        answer(*owner, download(request, {}, stop));
      });
  if (!started) {
    answer(*owner, runtime::fail("failed to create download client: failed to start a thread: " +
                                 started.error().message));
  }
}

}  // namespace app_lib::backend_download
