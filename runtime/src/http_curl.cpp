// The HTTP client on libcurl's easy interface: one handle per client, the
// transfer on the calling thread. Redirects are followed here, one request at
// a time, so that the caller's policy sees every target before it is asked for.
// (curl itself resolves a Location only after the redirect's body has been read.)
// libcurl is opened by the first client (curl_api.hpp).

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "curl_api.hpp"
#include "runtime/http.hpp"
#include "runtime/url.hpp"

namespace runtime::http {

namespace {

// The deleter carries the function table because libcurl is reached through pointers loaded at run
// time. unique_ptr does not call it for a null list, so a request without headers frees nothing.
struct SlistDeleter {
  const CurlApi* curl = nullptr;
  void operator()(curl_slist* list) const { curl->curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Impl starts with a null handle and a null table. Client::create replaces both in one assignment,
// so cleanup never goes through the null table.
struct EasyDeleter {
  const CurlApi* curl = nullptr;
  void operator()(CURL* easy) const { curl->curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// One line, as libcurl wrote it: its messages begin with names such as "SSL"
// and "URL", which a changed first letter would spoil.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are gone by now, so only inner ones become spaces: "a\nb\n" gives "a b".
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

bool is_loopback(std::string_view ip) {
  auto address = url::parse_ip_address(ip);
  if (!address) return false;
  if (!address->v6) return (address->ipv4 >> 24U) == 127U;
  return address->ipv6 == url::Ipv6Pieces{0, 0, 0, 0, 0, 0, 0, 1};
}

// What the pre-request check knows of its client.
struct PeerRules {
  bool loopback_only = false;
  std::function<std::optional<std::string>(std::string_view ip, int port)> check;
  // Written by check_peer and cleared by Client::get before each hop, so a refusal never carries
  // over to the next request.
  std::optional<std::string> refusal;  // of the request under way
};

// The signature is libcurl's.
int check_peer(void* data,
               char* primary_ip,  // NOLINT(readability-non-const-parameter)
               char* /*local_ip*/, int primary_port, int /*local_port*/) {
  // libcurl calls this once the connection stands and before the request is sent. The rules
  // therefore see the address really connected to, whatever the host name resolved to.
  auto& rules = *static_cast<PeerRules*>(data);
  // A refusal here leaves no text of its own, so get falls back to libcurl's message for the
  // abort.
  if (primary_ip == nullptr || (rules.loopback_only && !is_loopback(primary_ip))) {
    return CURL_PREREQFUNC_ABORT;
  }
  if (rules.check) rules.refusal = rules.check(primary_ip, primary_port);
  return rules.refusal ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// Other 3xx codes, such as 300 and 304, are final answers and go to the sink.
bool is_followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials and cookies do not travel to another origin.
bool is_sensitive(std::string_view name) {
  return name == "authorization" || name == "proxy-authorization" || name == "cookie" ||
         name == "cookie2" || name == "www-authenticate";
}

// A URL that does not parse matches nothing, so in doubt the sensitive headers are removed. A
// change of scheme or port alone is another origin too.
bool same_origin(std::string_view a, std::string_view b) {
  auto x = url::parse(a);
  auto y = url::parse(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

struct UrlDeleter {
  const CurlApi* curl = nullptr;
  void operator()(CURLU* url) const { curl->curl_url_cleanup(url); }
};
// Text from curl_url_get belongs to the caller and must go back through curl_free, not delete.
struct TextDeleter {
  const CurlApi* curl = nullptr;
  void operator()(char* text) const { curl->curl_free(text); }
};

// A Location header's target, resolved against the URL it answered.
std::optional<std::string> resolve(const CurlApi& curl, const std::string& base,
                                   const std::string& location) {
  // The order matters: setting a relative URL on a handle that already holds an absolute one
  // resolves it against that one. With the base path /x/y, the location "z" gives /x/z.
  const std::unique_ptr<CURLU, UrlDeleter> url(curl.curl_url(), UrlDeleter{&curl});
  if (!url || curl.curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl.curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl.curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  const std::unique_ptr<char, TextDeleter> owned(text, TextDeleter{&curl});
  return std::string(text);
}

// `name` must be in lower case, since only the line's letters are folded. The size test comes
// first because it guards both the index and the range std::equal reads. The colon must follow at
// once, so "Content-Length-X: 1" is not "content-length".
bool has_name(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

// Called only for lines in which a colon was found. "Location: /a \r\n" gives "/a".
std::string header_value(std::string_view line) {
  line.remove_prefix(line.find(':') + 1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

// One request of a GET, with the state its callbacks share.
struct Transfer {
  const CurlApi* curl = nullptr;
  CURL* easy = nullptr;
  std::string url;
  std::optional<std::string> location;  // of the response whose headers are coming in
  std::optional<std::uint64_t> length;  // its Content-Length
  std::vector<std::pair<std::string, std::string>>
      headers;  // its headers, when the sink wants them
  // The sink, the policy and the stop token are borrowed from get's arguments, which outlive the
  // transfer.
  const Sink* sink = nullptr;
  const RedirectPolicy* follow = nullptr;
  bool may_redirect = false;
  // Divides the transfer in two: before it header lines are gathered and body bytes ignored, after
  // it the body goes to the sink and a failure counts as one of the body.
  bool status_delivered = false;
  // When this or sink_error is set, a callback ended the transfer on purpose, and libcurl's error
  // code is only the echo of that.
  std::optional<std::string> redirect;  // the URL to ask next
  std::optional<Error> sink_error;
  const std::stop_token* stop = nullptr;
  bool stopped = false;
};

// libcurl hands over one whole header line per call, without a terminating null. Any return value
// other than n aborts the transfer. The lines only fill the Transfer; the blank line at the end of
// the block decides between redirect and delivery.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (t.status_delivered) return n;  // trailers
  // A status line opens a new block, for instance after a "100 Continue". What the earlier block
  // left must go, or its Location or length would be taken for the final response's.
  if (line.starts_with("HTTP/")) {
    t.location.reset();
    t.length.reset();
    t.headers.clear();
    return n;
  }
  if (t.sink->headers) {
    // A colon at position 0 would give an empty name, and the blank line has no colon; both are
    // passed over. Repeated headers stay separate entries in the order they came.
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string name(line.substr(0, colon));
      for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      t.headers.emplace_back(std::move(name), header_value(line));
    }
  }
  if (has_name(line, "content-length")) {
    const std::string text = header_value(line);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole value must be a number that fits: "12" gives 12, while "12, 12", an empty value or
    // an overflow leaves the length unknown instead of half read.
    if (ec == std::errc() && end == text.data() + text.size()) t.length = value;
    return n;
  }
  if (has_name(line, "location")) {
    t.location = header_value(line);
    return n;
  }
  // Only the blank line that ends a header block matters.
  if (line != "\r\n" && line != "\n") return n;
  // libcurl writes the response code through a pointer to long; a narrower type would be overrun.
  long status = 0;
  t.curl->curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim response; the real one follows
  // If one condition fails, the target does not resolve or the policy gives no URL, control falls
  // through and the sink receives the 3xx response itself as the final one.
  if (t.may_redirect && is_followed_status(status) && *t.follow && t.location) {
    if (auto target = resolve(*t.curl, t.url, *t.location)) {
      if (auto next = (*t.follow)(*target)) {
        // The policy's URL is asked next, which need not be the target it was shown.
        t.redirect = std::move(*next);
        return 0;  // stop here: the redirect's body is not wanted
      }
    }
  }
  // From here on the block is final. The sink hears the length first, then the headers, then the
  // status, and may refuse at the status before any body byte.
  t.status_delivered = true;
  if (t.sink->length) t.sink->length(t.length);
  if (t.sink->headers) t.sink->headers(t.headers);
  if (auto accepted = t.sink->status(static_cast<int>(status)); !accepted) {
    t.sink_error = accepted.error();
    return 0;
  }
  return n;
}

// Returning less than n makes libcurl abort, which is how a failing sink ends the transfer; its
// error is kept for get to report.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Bytes before a final status are swallowed: they count as taken, so the transfer goes on.
  if (!t.status_delivered) return n;
  if (auto written = t.sink->chunk(std::string_view(data, n)); !written) {
    t.sink_error = written.error();
    return 0;
  }
  return n;
}

// libcurl calls it often while data moves and about once a second otherwise.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) {
  auto& t = *static_cast<Transfer*>(user);
  // A nonzero return aborts the transfer. The flag lets get tell this abort from libcurl's own
  // failures.
  if (!t.stop->stop_requested()) return 0;
  t.stopped = true;
  return 1;
}

}  // namespace

// libcurl keeps the addresses of `error` and `peers` from create on. The Impl lives on the heap
// and a Client moves only the pointer to it, so those addresses hold when the Client moves.
struct Client::Impl {
  const CurlApi* curl = nullptr;
  Easy easy;
  std::chrono::milliseconds total_timeout{0};
  std::array<char, CURL_ERROR_SIZE> error{};
  PeerRules peers;

  // libcurl does not fill the buffer for every failure; an empty one falls back to the general
  // text for the code. This works only because get empties the buffer before each hop.
  [[nodiscard]] std::string message(CURLcode code) const {
    return one_line(error[0] != '\0' ? std::string(error.data()) : curl->curl_easy_strerror(code));
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
// Defined here, where Impl is complete, as unique_ptr needs in order to destroy it. A moved-from
// Client holds no Impl and must not be asked to get.
Client::~Client() = default;

// Options set here stay on the handle for all later requests; get sets only what changes from one
// hop to the next.
Result<Client> Client::create(const ClientSettings& settings) {
  auto loaded = curl_api();
  if (!loaded) return loaded.error();
  const CurlApi& curl = **loaded;
  auto impl = std::make_unique<Impl>();
  impl->curl = &curl;
  impl->easy = Easy(curl.curl_easy_init(), EasyDeleter{&curl});
  if (!impl->easy) return fail("the HTTP library could not make a handle");
  CURL* easy = impl->easy.get();
  CURLcode code = CURLE_OK;
  // The first failure sticks and later options are skipped, so one test at the end covers them
  // all. curl_easy_setopt is variadic and reads numbers as long, hence the 1L and the casts.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl.curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, impl->error.data());
  set(CURLOPT_NOSIGNAL, 1L);  // time-outs must not need SIGALRM: other threads run
  set(CURLOPT_PROTOCOLS_STR, settings.protocols.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string turns proxies off, even those named by environment variables. With
  // use_proxy and no proxy given, the option stays unset and libcurl consults the environment.
  if (!settings.use_proxy) {
    set(CURLOPT_PROXY, "");
  } else if (!settings.proxy.empty()) {
    set(CURLOPT_PROXY, settings.proxy.c_str());
  }
  if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  // Zero leaves libcurl's own connect limit in force, not an unlimited wait.
  if (settings.connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  }
  impl->total_timeout = settings.total_timeout;
  impl->peers.loopback_only = settings.loopback_only;
  impl->peers.check = settings.peer_check;
  if (settings.loopback_only || settings.peer_check) {
    set(CURLOPT_PREREQDATA, &impl->peers);
    set(CURLOPT_PREREQFUNCTION, check_peer);
  }
  if (settings.chunk_size > 0) set(CURLOPT_BUFFERSIZE, static_cast<long>(settings.chunk_size));
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_WRITEFUNCTION, on_body);
  if (code != CURLE_OK) return fail(one_line(curl.curl_easy_strerror(code)));
  return Client(std::move(impl));
}

// Each turn of the loop is one request; only a followed redirect starts another. The handle, error
// buffer and refusal are shared by all requests of a client, so two threads must not call this on
// one client at once.
Outcome Client::get(const Request& request, const Sink& sink) {
  const CurlApi& curl = *impl_->curl;
  CURL* easy = impl_->easy.get();
  // The total limit covers the redirects too: each hop gets what is left.
  const auto deadline = std::chrono::steady_clock::now() + impl_->total_timeout;
  std::string url = request.url;
  std::vector<std::pair<std::string, std::string>> headers = request.headers;
  int redirects_left = request.max_redirects;
  for (;;) {
    Slist list(nullptr, SlistDeleter{&curl});
    for (const auto& [name, value] : headers) {
      // "name;" is curl's way to send a header with an empty value.
      std::string line = name;
      line += value.empty() ? ";" : ": ";
      line += value;
      // Append returns the list's head, or null on failure with the old list untouched and still
      // owned by `list`.
      curl_slist* grown = curl.curl_slist_append(list.get(), line.c_str());
      if (grown == nullptr) return {Outcome::Step::Request, "out of memory"};
      // For a list that is not empty, `grown` is the same pointer as before. Without the release,
      // reset would free the list it has just been given.
      static_cast<void>(list.release());
      list.reset(grown);
    }
    // A fresh Transfer for each hop, so no header, flag or error of the last response reaches the
    // next.
    Transfer transfer;
    transfer.curl = &curl;
    transfer.easy = easy;
    transfer.url = url;
    transfer.sink = &sink;
    transfer.follow = &request.follow;
    // With max_redirects at 2, the first two responses may redirect and the third goes to the sink
    // whatever its status.
    transfer.may_redirect = redirects_left > 0;
    impl_->error[0] = '\0';
    impl_->peers.refusal.reset();
    if (impl_->total_timeout.count() > 0) {
      // libcurl reads 0 as no limit, so the rest is rounded up and kept at 1 ms or more. Of 1000
      // ms, a first hop of 700 leaves 300; 0.3 ms left becomes 1, and so does a deadline already
      // past.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      curl.curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                            static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }
    curl.curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl.curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    curl.curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl.curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    transfer.stop = &request.stop;
    // A token without a source can never ask for a stop, so the callback is left out. Both cases
    // set all three options, because the handle still holds those of an earlier request.
    const bool stoppable = request.stop.stop_possible();
    curl.curl_easy_setopt(easy, CURLOPT_NOPROGRESS, stoppable ? 0L : 1L);
    curl.curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, stoppable ? on_progress : nullptr);
    curl.curl_easy_setopt(easy, CURLOPT_XFERINFODATA, stoppable ? &transfer : nullptr);
    const CURLcode code = curl.curl_easy_perform(easy);
    // libcurl does not copy the header list, which is freed when this turn ends; the handle must
    // not keep a pointer to it.
    curl.curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    // The callbacks' own reasons are tested before `code`, since each of these aborts also shows
    // up there as a libcurl error that says less.
    if (transfer.stopped) {
      return {transfer.status_delivered ? Outcome::Step::Body : Outcome::Step::Request,
              "the transfer was stopped"};
    }

    if (transfer.sink_error) return {Outcome::Step::Sink, transfer.sink_error->message};
    if (impl_->peers.refusal) return {Outcome::Step::Request, *impl_->peers.refusal};
    if (transfer.redirect) {
      // Compared with the URL just asked, not the first one. Headers removed here stay removed,
      // even if a later hop returns to the first origin.
      if (!same_origin(url, *transfer.redirect)) {
        std::erase_if(headers, [](const auto& header) { return is_sensitive(header.first); });
      }
      url = std::move(*transfer.redirect);
      --redirects_left;
      continue;
    }
    // curl refuses a header line over its 100 KB with its "out of memory".
    if (code == CURLE_OUT_OF_MEMORY && !transfer.status_delivered) {
      return {Outcome::Step::Request, "a response header line is longer than 100 KB"};
    }
    if (code != CURLE_OK) {
      return {transfer.status_delivered ? Outcome::Step::Body : Outcome::Step::Request,
              impl_->message(code)};
    }
    // Success from libcurl is not enough: without a final header block the sink was never told a
    // status.
    if (!transfer.status_delivered) return {Outcome::Step::Request, "no response"};
    return {};
  }
}

// The views point at string literals and stay valid for good. Unlisted codes, such as 299 or 306,
// give nullopt, so a caller needs a fallback.
std::optional<std::string_view> reason_phrase(int status) {
  // The IANA HTTP status code registry; codes it marks unused have none.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

}  // namespace runtime::http
