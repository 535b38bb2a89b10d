// The bridge's request path as the program answers it, over a fake request and
// window: the method first, then the event link's endpoints and the dialog
// route, then a call's checks before its body is read.
#include "bridge_serve.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_policy.hpp"
#include "names.hpp"
#include "runtime/endpoints.hpp"

namespace {

namespace rd = runtime::detail;
using nlohmann::json;

// Names the page's place: from_page records the place under this value and sends the same value in
// the frame header. If the two differed, the request would count as one without a place.
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";
// The key that window() hands out; a place report has to repeat it in the frame header.
constexpr const char* kKey = "the-windows-frame-key";

struct Answer {
  int status = 0;
  std::string body;
};

// Gives the same owner for any address and port, so the results do not depend on which sockets the
// machine has open.
runtime::sockets::Owner users_own(std::string_view /*ip*/, std::uint16_t /*port*/) {
  return runtime::sockets::Owner::User;
}

// One request and the window it comes from, recording what the path did.
class Fake final : public rd::BridgeRequest, public rd::BridgeHost {
 public:
  // The defaults describe a POST with empty arguments from a window that may call. A test changes
  // only the part it is about.
  std::string method_ = "POST";
  std::string path_;
  std::string origin_;
  std::map<std::string, std::string> headers;
  std::string body = "{}";
  bool has_window = true;
  bool top_allowed = true;

  // Stays empty until the path answers, which is how a test tells a waiting request from an
  // answered one.
  std::optional<Answer> answer_;
  // Set by read_body, so a test can show that a refusal came before the body was touched.
  bool body_read = false;
  int dialogs = 0;
  int sweeps = 0;
  std::vector<runtime::Invoke> calls;
  // After what they answer into: a link dropped with the fake still answers.
  rd::FrameLinks links;
  rd::FramePlaces places;

  [[nodiscard]] std::string_view method() const override { return method_; }
  [[nodiscard]] std::string_view path() const override { return path_; }
  [[nodiscard]] std::string origin() const override { return origin_; }
  // A header that was not sent reads as the empty string, the same as one sent empty.
  [[nodiscard]] std::string header(const std::string& name) const override {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  runtime::Result<std::string> read_body(std::size_t /*limit*/) override {
    body_read = true;
    return body;
  }
  void answer(int status, std::string text) override {
    // A request is answered once at most. On a second answer the test fails and the first one is
    // kept.
    ASSERT_FALSE(answer_) << "answered twice";
    answer_ = Answer{status, std::move(text)};
  }
  runtime::Responder responder(std::string command,
                               std::shared_ptr<const bool> /*at_once*/) override {
    // Success becomes status 200 and rejection 400, with the value written as JSON, so a text
    // arrives in quotes. The callback holds a pointer to this fake, which must therefore outlive
    // the responder and stay where it is.
    return {std::move(command),
            [this](bool ok, const json& value) { answer(ok ? 200 : 400, value.dump()); }};
  }
  std::optional<rd::BridgeWindow> window() override {
    if (!has_window) return std::nullopt;
    // The window points at this fake's own links and places, so what one request leaves there is
    // visible to the test and to later requests on the same fake.
    return rd::BridgeWindow{"main", true, top_allowed, kKey, &links, &places};
  }
  void serve_dialog(rd::BridgeRequest& /*request*/) override { ++dialogs; }
  void keep_links_swept() override { ++sweeps; }
  std::string random_token() override { return "a-token"; }
  void call(runtime::Invoke invoke) override {
    // The invoke is stored first and then resolved through the stored copy, because the parameter
    // has been moved from. Resolving at once means an accepted call is answered before
    // serve_bridge_request returns.
    calls.push_back(std::move(invoke));
    calls.back().resolve();
  }
};

// Uses the application's real names and access policy, so the commands are allowed or refused as
// in the program. The order of the members matters: settings and app are built from names, and
// settings also from policy, so those two come first.
class BridgeServe : public ::testing::Test {
 protected:
  const runtime::Names names = app_lib::runtime_names();
  const runtime::AccessPolicy policy = app_lib::access_policy();
  const rd::BridgeSettings settings{names, policy, users_own};
  const std::string app = runtime::app_origin(names);

  // A request from the application's page, whose place was reported.
  void from_page(Fake& fake, std::string path) const {
    fake.path_ = std::move(path);
    fake.origin_ = app;
    // The recorded origin has to equal the request's origin. A test that changes origin_
    // afterwards gets a request whose place belongs to another origin.
    rd::record_place(fake.places, kNonce, rd::FramePlace{app, {}, true});
    fake.headers[names.frame_header] = kNonce;
  }
};

// The method is compared exactly, so "post" is refused like "GET". The check comes before any
// routing: the link and dialog paths get the same 405 as a command.
TEST_F(BridgeServe, AnythingButAPostIsAnsweredAsACallTheAclRefuses) {
  for (const std::string method : {"GET", "post", "OPTIONS", ""}) {
    for (const std::string path : {"/backend_port", "/.link/open", "/.dialog", "/%zz"}) {
      SCOPED_TRACE(method + " " + path);
      Fake fake;
      from_page(fake, path);
      fake.method_ = method;
      rd::serve_bridge_request(&settings, fake, fake);
      ASSERT_TRUE(fake.answer_);
      // The refusal shows the path as it came, less its slash. "/%zz" is quoted as "%zz" instead
      // of failing as a bad escape, because nothing has been decoded yet.
      const std::string name = path.substr(1);
      EXPECT_EQ(fake.answer_->status, 405);
      EXPECT_EQ(fake.answer_->body, json("Command " + name + " not allowed by ACL").dump());
      EXPECT_FALSE(fake.body_read);
      // None of the three counts can be negative, so a sum of zero means that each is zero.
      EXPECT_EQ(fake.dialogs + fake.sweeps + static_cast<int>(fake.calls.size()), 0);
    }
  }
}

TEST_F(BridgeServe, WithTheApplicationGoneLinksAndDialogsAreGoneAndCallsDropped) {
  for (const std::string path : {"/.link/open", "/.link/poll", "/.dialog"}) {
    Fake fake;
    from_page(fake, path);
    // Null settings are how the path learns that the application has gone.
    rd::serve_bridge_request(nullptr, fake, fake);
    ASSERT_TRUE(fake.answer_) << path;
    EXPECT_EQ(fake.answer_->status, 410) << path;
    EXPECT_EQ(fake.answer_->body, R"("gone")") << path;
  }
  Fake call;
  from_page(call, "/backend_port");
  rd::serve_bridge_request(nullptr, call, call);
  ASSERT_TRUE(call.answer_);
  EXPECT_EQ(call.answer_->status, 400);  // the dropped responder's rejection
  EXPECT_TRUE(call.calls.empty());
  EXPECT_FALSE(call.body_read);
}

TEST_F(BridgeServe, ACallIsCheckedBeforeItsBodyIsRead) {
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the names are passed in as
    // an argument.
    void (*change)(Fake&, const runtime::Names&);
  };
  // Each case spoils one condition of a request that otherwise passes, as the unchanged one
  // further down shows. All get the same refusal, so the page cannot tell which condition failed.
  const Case refused[] = {
      {"no window", [](Fake& f, const runtime::Names&) { f.has_window = false; }},
      {"top page not allowed", [](Fake& f, const runtime::Names&) { f.top_allowed = false; }},
      {"no place", [](Fake& f, const runtime::Names& n) { f.headers.erase(n.frame_header); }},
      {"another origin's place",
       [](Fake& f, const runtime::Names&) { f.origin_ = "http://127.0.0.1:9"; }},
      {"a name the policy lacks", [](Fake& f, const runtime::Names&) { f.path_ = "/no_such"; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Fake fake;
    from_page(fake, "/backend_port");
    c.change(fake, names);
    rd::serve_bridge_request(&settings, fake, fake);
    ASSERT_TRUE(fake.answer_);
    // Read after the change, since the last case replaces the path.
    const std::string name = fake.path_.substr(1);
    EXPECT_EQ(fake.answer_->status, 400);
    EXPECT_EQ(fake.answer_->body, json("Command " + name + " not allowed by ACL").dump());
    EXPECT_FALSE(fake.body_read);
    EXPECT_TRUE(fake.calls.empty());
  }

  Fake allowed;
  from_page(allowed, "/backend_port");
  rd::serve_bridge_request(&settings, allowed, allowed);
  EXPECT_TRUE(allowed.body_read);
  ASSERT_EQ(allowed.calls.size(), 1U);
  EXPECT_EQ(allowed.calls[0].command, "backend_port");
  EXPECT_EQ(allowed.calls[0].window_label, "main");
  EXPECT_EQ(allowed.calls[0].origin, app);
  EXPECT_EQ(allowed.calls[0].channel_key, names.channel_key);

  // This call passes the access checks, so its body is read; the arguments then fail to decode,
  // and the call must not reach the program.
  Fake bad_args;
  from_page(bad_args, "/backend_port");
  bad_args.body = "[]";
  rd::serve_bridge_request(&settings, bad_args, bad_args);
  ASSERT_TRUE(bad_args.answer_);
  EXPECT_EQ(bad_args.answer_->status, 400);
  EXPECT_TRUE(bad_args.calls.empty());
}

// Opening answers with a new token and leaves one link in the window's list. The later requests
// name their link by sending that token in the link header.
TEST_F(BridgeServe, TheEventLinkOpensPollsAndClosesForItsOwnOriginOnly) {
  Fake open;
  from_page(open, "/.link/open");
  rd::serve_bridge_request(&settings, open, open);
  ASSERT_TRUE(open.answer_);
  EXPECT_EQ(open.answer_->status, 200);
  EXPECT_EQ(open.answer_->body, R"("a-token")");
  EXPECT_EQ(open.sweeps, 1);
  ASSERT_EQ(open.links.links.size(), 1U);

  Fake refused;
  from_page(refused, "/.link/open");
  refused.top_allowed = false;
  rd::serve_bridge_request(&settings, refused, refused);
  ASSERT_TRUE(refused.answer_);
  EXPECT_EQ(refused.answer_->status, 403);
  EXPECT_TRUE(refused.links.links.empty());

  // A poll on the open link waits; from another origin, or unknown, it is gone.
  Fake poll;
  from_page(poll, "/.link/poll");
  // The link moves to a second fake because the first has already been answered, and a fake takes
  // only one answer.
  poll.links = std::move(open.links);
  poll.headers[names.link_header] = "a-token";
  rd::serve_bridge_request(&settings, poll, poll);
  // With no event to deliver, the poll is held open instead of being answered empty.
  EXPECT_FALSE(poll.answer_);
  rd::close_all(poll.links);  // the document went: its waiting request is rejected
  ASSERT_TRUE(poll.answer_);
  EXPECT_EQ(poll.answer_->status, 400);
  // An unknown token and an unknown endpoint below "/.link/" both give 410; neither falls through
  // to the command check, which would give 400.
  for (const std::string& what : {std::string("/.link/poll"), std::string("/.link/other")}) {
    Fake gone;
    from_page(gone, what);
    gone.headers[names.link_header] = "no-such-token";
    rd::serve_bridge_request(&settings, gone, gone);
    ASSERT_TRUE(gone.answer_) << what;
    EXPECT_EQ(gone.answer_->status, 410) << what;
  }

  // This fake has no open link and sends no token, so closing succeeds even when there is nothing
  // to close.
  Fake close;
  from_page(close, "/.link/close");
  rd::serve_bridge_request(&settings, close, close);
  ASSERT_TRUE(close.answer_);
  EXPECT_EQ(close.answer_->status, 200);
  EXPECT_EQ(close.answer_->body, "null");
}

TEST_F(BridgeServe, APlaceIsTakenOnlyWithTheWindowsKeyAndTheDialogGoesToThePlatform) {
  // The nonce differs from kNonce on purpose: from_page has already recorded a place under kNonce,
  // so finding that one would prove nothing about the report.
  const std::string report =
      json{{"nonce", "fedcba9876543210fedcba9876543210"}, {"ancestors", json::array()}}.dump();
  for (const auto& [key, status] :
       std::vector<std::pair<std::string, int>>{{"", 403}, {"wrong", 403}, {kKey, 200}}) {
    Fake fake;
    from_page(fake, "/.link/frame");
    // Replaces the nonce that from_page put in this header; for a place report the same header
    // carries the window's key.
    fake.headers[names.frame_header] = key;
    fake.body = report;
    rd::serve_bridge_request(&settings, fake, fake);
    ASSERT_TRUE(fake.answer_) << key;
    EXPECT_EQ(fake.answer_->status, status) << key;
    // The place must exist exactly when the report was accepted, so a 403 that still recorded it
    // would fail here.
    EXPECT_EQ(rd::find_place(fake.places, "fedcba9876543210fedcba9876543210") != nullptr,
              status == 200)
        << key;
  }
  Fake dialog;
  from_page(dialog, "/.dialog");
  rd::serve_bridge_request(&settings, dialog, dialog);
  EXPECT_EQ(dialog.dialogs, 1);
  // serve_dialog only counts here, so a missing answer shows that the path left answering to the
  // platform.
  EXPECT_FALSE(dialog.answer_);
}

}  // namespace
