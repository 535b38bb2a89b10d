#pragma once
// The command download_backend_file: a file the local backend serves, saved to
// a path the page names. It runs apart from the event loop; the answer comes
// when the file is flushed or a step failed.

#include "backend_download/request.hpp"
#include "backend_download/transfer.hpp"
#include "runtime/app.hpp"
#include "runtime/responder.hpp"
#include "runtime/result.hpp"

namespace app_lib::backend_download {

// Starts the download on the async runtime's blocking pool and returns at once.
// The responder answers once, from that thread: null when the file is flushed,
// or the error text. A download still running when the program exits ends with
// it, its file left as it is.
void download_backend_file(const runtime::AppHandle& app, DownloadBackendFileRequest request,
                           runtime::Responder respond);

}  // namespace app_lib::backend_download
