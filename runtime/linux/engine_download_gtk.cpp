// The engine's own downloads (attachments, `download` links, responses a frame
// cannot show, the context menu's saves) never reach the disk: the program
// writes files only through its own commands. Each is cancelled as it starts,
// before the engine picks a destination, and logged.
#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "../src/navigation_source.hpp"
#include "gtk_platform.hpp"
#include "runtime/log.hpp"
#include "runtime/url.hpp"

namespace runtime::detail {

namespace {

constexpr std::string_view log_target = "runtime::download";

// No destination is ever given; a download that got this far stops here.
gboolean on_decide_destination(WebKitDownload* download, gchar* /*suggested*/, gpointer /*data*/) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download,
                         gpointer /*data*/) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri != nullptr ? uri : "";
  webkit_download_cancel(download);
  log::warn(log_target,
            "[download] cancelled: origin=" + request_origin(request) + " url=" + url::redact(url));
}

}  // namespace

std::string request_origin(WebKitURIRequest* request) {
  if (request == nullptr) return "unknown";
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string_view url = uri != nullptr ? uri : "";
  // A Blob's URL names the origin that made it; otherwise the engine's Referer.
  if (url.starts_with("blob:")) {
    std::string origin = url::origin_of(url);
    return origin.empty() ? "unknown" : origin;
  }
  std::string origin = referer_origin(request);
  return origin.empty() ? "unknown" : origin;
}

std::string referer_origin(WebKitURIRequest* request) {
  SoupMessageHeaders* headers =
      request != nullptr ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* referer =
      headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return referer != nullptr ? url::origin_of(referer) : "";
}

void refuse_engine_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace runtime::detail
