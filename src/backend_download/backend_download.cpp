#include "backend_download/backend_download.hpp"

#include <memory>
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
  // destroyed unrun, and the answer must still be given here.
  auto owner = std::make_shared<runtime::Responder>(std::move(respond));
  auto started = app.async().spawn_blocking(
      [request = std::move(request), owner]() mutable { answer(*owner, download(request)); });
  if (!started) {
    answer(*owner, runtime::fail("failed to create download client: " + started.error().message));
  }
}

}  // namespace app_lib::backend_download
