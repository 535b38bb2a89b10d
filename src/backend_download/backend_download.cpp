#include "backend_download/backend_download.hpp"

#include <memory>
#include <utility>

namespace app_lib::backend_download {

void download_backend_file(const runtime::AppHandle& app, DownloadBackendFileRequest request,
                           std::function<void(runtime::Result<void>)> done) {
  // Shared with the task, so that done is still here to answer if the task
  // could not be started.
  auto finish = std::make_shared<std::function<void(runtime::Result<void>)>>(std::move(done));
  auto started = app.async().spawn_blocking(
      [request = std::move(request), finish] { (*finish)(download(request)); });
  if (!started)
    (*finish)(runtime::fail("failed to create download client: " + started.error().message));
}

}  // namespace app_lib::backend_download
