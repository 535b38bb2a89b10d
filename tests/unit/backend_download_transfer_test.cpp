// The download's transfer against a real HTTP server on loopback: what reaches
// the disk, and the error text of each step that can fail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_download/backend_download.hpp"
#include "runtime/app.hpp"
#include "support/headless_app.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using app_lib::backend_download::download;
using app_lib::backend_download::DownloadBackendFileRequest;
using app_lib::backend_download::Limits;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpServer;
using test_support::pattern;
using test_support::read_file;
using test_support::TempDir;

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// function returns and a test can hand the path straight to download.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Large bodies are compared by size and first difference, not printed.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  // The full comparison comes first, so the code below runs only for strings that differ.
  // std::mismatch is given both ends and stops at the shorter string: "abc" against "abcd" reports
  // a first difference at 3, the shorter length.
  if (actual == expected) return testing::AssertionSuccess();
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return testing::AssertionFailure() << actual.size() << " bytes against " << expected.size()
                                     << ", first difference at " << (diff.first - actual.begin());
}

// Folds success and failure into one string, so a test can compare with EXPECT_EQ and a failed
// check prints the error message itself.
std::string outcome(const runtime::Result<void>& result) {
  return result ? "ok" : result.error().message;
}

// Routes by path; anything unknown is a 404.
class Backend {
 public:
  using Route = std::function<void(const HttpRequest&, HttpReply&)>;
  // The handler captures this and reads routes_ while it serves, so a Backend has to stay at the
  // address where it was built for as long as its server runs.
  explicit Backend(std::map<std::string, Route> routes, const std::string& address = "127.0.0.1")
      : routes_(std::move(routes)),
        server_(
            [this](const HttpRequest& request, HttpReply& reply) {
              // Without a '?' find gives npos and substr keeps the whole target; with one,
              // "/h?x=1" is looked up as "/h".
              auto it = routes_.find(request.target.substr(0, request.target.find('?')));
              if (it == routes_.end()) {
                reply.respond(404, "Not Found", "no such file\n");
              } else {
                it->second(request, reply);
              }
            },
            address) {}

  [[nodiscard]] std::string url(const std::string& path) const { return server_.url(path); }
  [[nodiscard]] std::vector<HttpRequest> requests() const { return server_.requests(); }
  [[nodiscard]] std::uint16_t port() const { return server_.port(); }

 private:
  // Declared before server_ on purpose: members are built in this order and destroyed in reverse,
  // so the routes exist before the server can call the handler and outlast it at the end.
  std::map<std::string, Route> routes_;
  HttpServer server_;
};

// The returned route owns its bytes, so a caller may pass a temporary. Routes written inline in
// the tests that capture by reference need their local to be declared before the Backend instead.
Backend::Route body(std::string bytes) {
  return [bytes = std::move(bytes)](const HttpRequest&, HttpReply& reply) {
    reply.respond(200, "OK", bytes);
  };
}

// The location is sent as given, which lets a test use a relative path as well as a full URL. The
// header line must bring its own "\r\n", as it is passed to respond as raw text.
Backend::Route redirect(int status, std::string location) {
  return [status, location = std::move(location)](const HttpRequest&, HttpReply& reply) {
    reply.respond(status, "Redirect", "", "Location: " + location + "\r\n");
  };
}

// GoogleTest builds a new fixture object for each test, so dir_ is fresh every time and names such
// as "never" or "a" can recur between tests without meeting an older file.
class Transfer : public testing::Test {
 protected:
  // Joins the name to the directory and creates nothing, so tests can also use it to check that a
  // file is absent.
  [[nodiscard]] fs::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
};

TEST_F(Transfer, A200BodyIsSavedByteForByteWithMode0666BeforeTheUmask) {
  // 3 * 1024 * 1024 + 17 is 3145745 bytes, so the body ends in an odd tail that has to reach the
  // file as well.
  const std::string bytes = pattern(std::size_t{3} * 1024 * 1024 + 17);
  Backend backend({{"/files/a.zip", body(bytes)}});
  const auto target = file("a.zip");
  // The umask belongs to the whole process. It is set to a known value for the download and put
  // back before the first ASSERT, which could otherwise return and leave it changed for later
  // tests.
  const mode_t old_mask = ::umask(022);
  const auto result = download({backend.url("/files/a.zip"), target.string(), std::nullopt});
  ::umask(old_mask);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_TRUE(same_bytes(read_file(target), bytes));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. A file created with 0666 under umask 022 keeps
  // 0666 & ~022 = 0644.
  EXPECT_EQ(info.st_mode & 0777U, 0644U);
}

TEST_F(Transfer, AnEmptyBodyMakesAnEmptyFileAndTruncatesAnOldOne) {
  Backend backend({{"/empty", body("")}});
  const auto fresh = file("fresh");
  const auto old = file("old");
  // The old file must have content, or a size of zero afterwards would not show that it was
  // truncated.
  write_text(old, "previous content");
  for (const auto& target : {fresh, old}) {
    ASSERT_EQ(outcome(download({backend.url("/empty"), target.string(), std::nullopt})), "ok");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0U);
  }
}

TEST_F(Transfer, AnErrorStatusLeavesTheDestinationUntouched) {
  // The reply's own reason, "Whatever", does not appear in the error expected below: the text
  // after the number follows from the status code, and 599 has no known name.
  Backend backend({{"/teapot", [](const HttpRequest&,
                                  HttpReply& reply) { reply.respond(599, "Whatever", "body"); }},
                   {"/created", [](const HttpRequest&, HttpReply& reply) {
                      reply.respond(201, "Created", "made");
                    }}});
  const auto existing = file("existing");
  write_text(existing, "keep me");
  // No route has this path, so the 404 comes from Backend's fallback. The file's content is read
  // afterwards to show that it was not opened for truncation before the status was known.
  EXPECT_EQ(outcome(download({backend.url("/missing"), existing.string(), std::nullopt})),
            "download request failed with status code 404 Not Found");
  EXPECT_EQ(read_file(existing), "keep me");
  const auto absent = file("absent");
  EXPECT_EQ(outcome(download({backend.url("/teapot"), absent.string(), std::nullopt})),
            "download request failed with status code 599 <unknown status code>");
  // This also sets up the next step: the file is known to be absent, so the "made" read at the end
  // can only come from the 201 reply.
  EXPECT_FALSE(fs::exists(absent));
  // Any 2xx is a success.
  EXPECT_EQ(outcome(download({backend.url("/created"), absent.string(), std::nullopt})), "ok");
  EXPECT_EQ(read_file(absent), "made");
}

TEST_F(Transfer, FileErrorsCarryTheOperatingSystemsText) {
  Backend backend({{"/small", body("tiny")}, {"/large", body(pattern(100000))}});
  // The parent directories do not exist and are not created by the download, so the open fails
  // with the system's error 2.
  EXPECT_EQ(
      outcome(download({backend.url("/small"), file("no/such/dir/x").string(), std::nullopt})),
      "failed to create file: no such file or directory (os error 2)");
  // A device is no regular file: refused at the open, before any write.
  EXPECT_EQ(outcome(download({backend.url("/large"), "/dev/full", std::nullopt})),
            "failed to create file: not a regular file");
  EXPECT_EQ(outcome(download({backend.url("/small"), "/dev/null", std::nullopt})),
            "failed to create file: not a regular file");
}

// A file that may not grow (the file size limit at zero) takes the open and
// refuses every write: the write's and the flush's errors carry the system's text.
TEST_F(Transfer, WriteAndFlushErrorsCarryTheOperatingSystemsText) {
  Backend backend({{"/small", body("tiny")}, {"/large", body(pattern(100000))}});
  // The limit applies to the whole process, so the old value is kept here and restored once both
  // downloads have finished.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
  // the write fails with an error code instead, and that is the error under test.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none = saved;
  // Only the soft limit goes to zero. The hard limit keeps its old value, so the process may raise
  // the soft one again without privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  // The 100000 bytes do not fit in the write buffer, so a write reaches the file while the body is
  // still arriving and the error names the write, not the flush.
  const std::string large =
      outcome(download({backend.url("/large"), file("large").string(), std::nullopt}));
  // A body smaller than the buffer reaches the file only at the flush.
  const std::string small =
      outcome(download({backend.url("/small"), file("small").string(), std::nullopt}));
  // Both outcomes are already held in strings, so the limit and the signal handler are restored
  // before the checks, and a failed check cannot leave later tests unable to write files.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(large, "failed to write file: file too large (os error 27)");
  EXPECT_EQ(small, "failed to flush file: file too large (os error 27)");
}

TEST_F(Transfer, ABodyCutMidwayLeavesAPartialFileAndTheReadError) {
  const std::string bytes = pattern(1024 * 1024);
  // Announces 1048576 bytes, sends 524288 and returns, so the client sees the body end before its
  // declared length. Capturing bytes by reference works because it is declared before the Backend
  // and so outlives it.
  Backend backend({{"/cut", [&bytes](const HttpRequest&, HttpReply& reply) {
                      reply.write("HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(bytes.size()) + "\r\n\r\n");
                      reply.write(std::string_view(bytes).substr(0, bytes.size() / 2));
                    }}});
  const auto target = file("partial");
  const auto result = download({backend.url("/cut"), target.string(), std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("failed to read response stream: "))
      << result.error().message;
  // What was written stays; at most one buffer's worth is lost.
  const std::string saved = read_file(target);
  // Half of the body is 524288 bytes. With a buffer of 8192, the saved size has to lie between
  // 516096 and 524288.
  EXPECT_LE(saved.size(), bytes.size() / 2);
  EXPECT_GE(saved.size() + 8192, bytes.size() / 2);
  // Compared with a prefix of the saved length, as the exact size depends on how much was still in
  // the buffer when the read failed.
  EXPECT_TRUE(same_bytes(saved, bytes.substr(0, saved.size())));
}

TEST_F(Transfer, TheTotalTimeLimitCutsASlowBody) {
  // Declared before the Backend because the handler holds a reference to it and may still be
  // running when the test leaves its scope.
  std::atomic<bool> done{false};
  Backend backend({{"/slow", [&done](const HttpRequest&, HttpReply& reply) {
                      reply.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
                      const std::string piece = pattern(20000);
                      // The loop ends when the test sets done or when a write fails because the
                      // client has gone.
                      while (!done && reply.write(piece)) {
                        // At 20000 bytes every 50 ms, the announced 100000000 bytes would take at
                        // least 250 seconds, far more than the 1500 ms allowed, so the time limit
                        // is what ends the transfer.
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                      }
                    }}});
  const auto target = file("slow");
  Limits limits;
  limits.total = std::chrono::milliseconds(1500);
  const auto result = download({backend.url("/slow"), target.string(), std::nullopt}, limits);
  // Set before the first ASSERT, so the handler is told to stop even if the test returns early and
  // the Backend is destroyed.
  done = true;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("failed to read response stream: "))
      << result.error().message;
  // The limit came after the file was opened and part of the body was written; that part stays on
  // disk.
  EXPECT_GT(fs::file_size(target), 0U);
}

TEST_F(Transfer, TheTotalTimeLimitSpansRedirects) {
  // Every hop answers in time on its own; together they run past the limit.
  Backend backend({{"/hop", [](const HttpRequest&, HttpReply& reply) {
                      // The replies come at about 600 and 1200 ms, and the third would come at
                      // 1800, past the limit of 1500. A limit counted afresh for each hop would
                      // not trip here.
                      std::this_thread::sleep_for(std::chrono::milliseconds(600));
                      reply.respond(302, "Found", "", "Location: /hop\r\n");
                    }}});
  Limits limits;
  limits.total = std::chrono::milliseconds(1500);
  const auto result = download({backend.url("/hop"), file("never").string(), std::nullopt}, limits);
  ASSERT_FALSE(result);
  // No body had begun when the time ran out, so this is the request's error and not that of the
  // response stream.
  EXPECT_TRUE(result.error().message.starts_with("download request failed: "))
      << result.error().message;
  // Fewer than three requests is accepted too, since a slow machine may use up the time earlier.
  EXPECT_LE(backend.requests().size(), 3U);
}

TEST_F(Transfer, TransportFailuresAreRequestErrors) {
  // A port nothing listens on: take one from a server that is gone.
  std::string closed_url;
  {
    // The server goes at the end of this block and frees its port, while the URL lives on in the
    // outer string.
    Backend gone({});
    closed_url = gone.url("/x");
  }
  Backend malformed({{"/garbage", [](const HttpRequest&, HttpReply& reply) {
                        // The bytes arrive over a working connection but hold no status line, so
                        // this failure lies in parsing, whereas the closed port fails at the
                        // connect.
                        reply.write("this is not HTTP\r\n\r\n");
                      }}});
  for (const auto& url : {closed_url, malformed.url("/garbage")}) {
    const auto result = download({url, file("never").string(), std::nullopt});
    ASSERT_FALSE(result) << url;
    EXPECT_TRUE(result.error().message.starts_with("download request failed: "))
        << result.error().message;
    // Neither case gets as far as a status, and the file is created only after a good one.
    EXPECT_FALSE(fs::exists(file("never")));
  }
}

TEST_F(Transfer, AHeaderLineOver100KbIsTheRequestsError) {
  Backend big({{"/big", [](const HttpRequest&, HttpReply& reply) {
                  // The value alone is 200 * 1024 = 204800 bytes, about twice the limit. The
                  // status line before it is a valid 200, yet no file may appear, because the
                  // headers have to be read in full first.
                  reply.write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'a') +
                              "\r\nContent-Length: 0\r\n\r\n");
                }}});
  const auto result = download({big.url("/big"), file("never").string(), std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "download request failed: a response header line is longer than 100 KB");
  EXPECT_FALSE(fs::exists(file("never")));
}

TEST_F(Transfer, HeadersAreSentAsGivenAndNoneWhenAbsent) {
  Backend backend({{"/h", body("x")}});
  ASSERT_EQ(outcome(download({backend.url("/h"), file("a").string(), std::nullopt})), "ok");
  ASSERT_EQ(outcome(download({backend.url("/h"), file("b").string(),
                              std::map<std::string, std::string>{{"X-Tab", "a\tb"},
                                                                 {"Authorization", "Bearer t"}}})),
            "ok");
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2U);
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  // Comparing the whole vector fixes the order too and rejects extra headers, so a default such as
  // User-Agent would fail the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept"}));
  EXPECT_EQ(requests[0].method, "GET");
  // A null pointer means that the header was not sent, so this must stop the test before the next
  // line dereferences it. The tab in the value has to arrive unchanged.
  ASSERT_NE(requests[1].header("x-tab"), nullptr);
  EXPECT_EQ(*requests[1].header("x-tab"), "a\tb");
  ASSERT_NE(requests[1].header("authorization"), nullptr);
  EXPECT_EQ(*requests[1].header("authorization"), "Bearer t");
}

TEST_F(Transfer, RedirectsAreFollowedOnlyWithinPlainHttpOnLoopback) {
  const std::string bytes = pattern(50000);
  Backend other({{"/there", body("other origin")}}, "127.0.0.2");
  Backend backend({
      {"/final", body(bytes)},
      {"/relative", redirect(302, "/final")},
      {"/other-origin", redirect(308, other.url("/there"))},
      {"/outside", redirect(302, "http://example.com/x")},
      {"/loop", redirect(302, "/loop")},
  });
  // Targets that need the port are set after the server has one.
  const std::string port = std::to_string(backend.port());
  // This second server has a port of its own, so its redirects to /final on the first one also
  // change the origin.
  Backend patched({
      {"/absolute", redirect(307, backend.url("/final"))},
      {"/localhost", redirect(301, "http://localhost:" + port + "/final")},
      {"/https", redirect(302, "https://127.0.0.1:" + port + "/final")},
  });

  for (const auto& url :
       {backend.url("/relative"), patched.url("/absolute"), patched.url("/localhost")}) {
    const auto target = file("followed");
    EXPECT_EQ(outcome(download({url, target.string(), std::nullopt})), "ok") << url;
    EXPECT_TRUE(same_bytes(read_file(target), bytes)) << url;
  }
  // Another loopback origin is followed, without the credentials.
  ASSERT_EQ(outcome(download({backend.url("/other-origin"), file("o").string(),
                              std::map<std::string, std::string>{{"authorization", "secret"},
                                                                 {"x-keep", "1"}}})),
            "ok");
  EXPECT_EQ(read_file(file("o")), "other origin");
  const auto seen = other.requests();
  ASSERT_EQ(seen.size(), 1U);
  // The credentials were given with a lower-case name and are dropped all the same, while x-keep
  // in the same map goes on to the new origin.
  EXPECT_EQ(seen[0].header("authorization"), nullptr);
  ASSERT_NE(seen[0].header("x-keep"), nullptr);

  struct Refused {
    std::string url;
    std::string status;
  };
  // A redirect that is not followed is reported as its own 302 status, whether the cause is an
  // outside host, another scheme or too many hops.
  const Refused refused[] = {
      {backend.url("/outside"), "302 Found"},
      {patched.url("/https"), "302 Found"},
      {backend.url("/loop"), "302 Found"},
  };
  for (const auto& r : refused) {
    const auto target = file("refused");
    EXPECT_EQ(outcome(download({r.url, target.string(), std::nullopt})),
              "download request failed with status code " + r.status)
        << r.url;
    EXPECT_FALSE(fs::exists(target));
  }
  // The loop was followed ten times, then answered.
  std::size_t loops = 0;
  for (const auto& request : backend.requests()) loops += request.target == "/loop" ? 1 : 0;
  // One original request and ten followed redirects make 11. The request log covers the whole
  // test, but only the refused /loop download asks for this path.
  EXPECT_EQ(loops, 11U);
}

TEST_F(Transfer, ThirtyTwoDownloadsAtOnceThroughTheCommandAreAllByteExact) {
  constexpr int kCount = 32;
  std::map<std::string, Backend::Route> routes;
  for (int i = 0; i < kCount; ++i) {
    // The bodies differ in length, from 200000 bytes for /f0 to 200000 + 31 * 4099 = 327069 for
    // /f31, so content saved under the wrong name shows up.
    routes.emplace("/f" + std::to_string(i), body(pattern(200000 + i * 4099)));
  }
  Backend backend(std::move(routes));
  runtime::Builder builder;
  auto app = test_support::build_headless(builder);

  std::mutex mutex;
  std::condition_variable all_done;
  std::vector<std::string> outcomes;
  for (int i = 0; i < kCount; ++i) {
    // Answers may arrive on other threads while this loop is still starting downloads, so the
    // mutex guards outcomes. A failure is stored as its JSON text, which the comparison below then
    // prints.
    runtime::Responder respond("download_backend_file", [&](bool ok, nlohmann::json value) {
      const std::lock_guard lock(mutex);
      outcomes.push_back(ok ? "ok" : value.dump());
      all_done.notify_all();
    });
    app_lib::backend_download::download_backend_file(
        app,
        {backend.url("/f" + std::to_string(i)), file("f" + std::to_string(i)).string(),
         std::nullopt},
        std::move(respond));
  }
  std::unique_lock lock(mutex);
  // The predicate is tested before the first wait, so answers that came in before this point are
  // counted. The wait releases the mutex while it sleeps, which lets the remaining callbacks add
  // theirs.
  ASSERT_TRUE(all_done.wait_for(lock, std::chrono::seconds(120),
                                [&] { return outcomes.size() == kCount; }));
  // The answers arrive in no fixed order. That does not matter here, because each one has to be
  // the same "ok".
  EXPECT_EQ(outcomes, std::vector<std::string>(kCount, "ok"));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_TRUE(same_bytes(read_file(file("f" + std::to_string(i))), pattern(200000 + i * 4099)))
        << i;
  }
}

// A transfer that would outlive the application: the end of the App, which
// shuts the async runtime down, stops it, and the call is answered by then.
TEST_F(Transfer, TheApplicationsEndStopsARunningDownloadWhichAnswersItsCall) {
  Backend backend({{"/endless", [](const HttpRequest&, HttpReply& reply) {
                      if (!reply.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n"
                                       "Connection: close\r\n\r\n")) {
                        return;
                      }
                      // A byte now and then until the client has gone.
                      const auto deadline =
                          std::chrono::steady_clock::now() + std::chrono::minutes(2);
                      // One byte every 20 ms is at most about 6000 bytes in two minutes, so the
                      // body cannot complete. The deadline bounds the handler if the client never
                      // leaves.
                      while (reply.write("x") && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      }
                    }}});
  const fs::path target = file("endless");
  // The promise accepts one value and a second set_value would throw, so the test relies on the
  // call being answered once.
  std::promise<std::string> answered;
  std::future<std::string> answer = answered.get_future();
  runtime::Builder builder;
  // Held in an optional so that the test can end the application at a chosen point with reset()
  // and still look at the answer afterwards.
  std::optional<test_support::HeadlessApp> app(test_support::build_headless(builder));
  app_lib::backend_download::download_backend_file(
      *app, {backend.url("/endless"), target.string(), std::nullopt},
      runtime::Responder("download_backend_file", [&](bool ok, const nlohmann::json& value) {
        answered.set_value(ok ? "ok" : value.get<std::string>());
      }));
  // The body has started: the file exists once the status is in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waiting for the file makes sure that the transfer is inside its body when the application
  // ends. Stopping it earlier would lead to another error than the one expected below.
  while (!fs::exists(target) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(target));
  // A wait of zero only asks for the state: the download is still running and has not answered.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  app.reset();
  // The wait is zero again, so the answer must have been given before reset() returned, not some
  // time later.
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "failed to read response stream: the transfer was stopped");
}

}  // namespace
