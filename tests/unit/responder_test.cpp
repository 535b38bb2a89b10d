// A page's call is answered exactly once: by its handler, or, when the answer
// can no longer come, by the bridge's rejection.
#include "runtime/responder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "access_policy.hpp"
#include "bridge.hpp"
#include "runtime/app.hpp"
#include "support/headless_app.hpp"

namespace {

using nlohmann::json;
using runtime::Responder;

// Checks the one-answer rule twice: on a bare Responder, and through runtime::detail::handle_call
// on a headless application. An Answers recorder hands out responders whose sink appends to a
// shared vector, so a test can still count answers after the responder has moved into an Invoke, a
// handler or a queued task. Where a dropped responder is the subject, the test first ends its
// owner's life, by scope, assignment or reset, and reads the vector afterwards.
struct Answer {
  bool ok;
  json value;
};

// Records every answer the sink receives.
struct Answers {
  // Each sink holds its own copy of this pointer, because a responder can answer from its
  // destructor, long after the call that made it. Copies of an Answers record into the same
  // vector.
  std::shared_ptr<std::vector<Answer>> seen = std::make_shared<std::vector<Answer>>();

  [[nodiscard]] Responder responder(std::string command) const {
    return {std::move(command), [seen = seen](bool ok, json value) {
              seen->push_back({ok, std::move(value)});
            }};
  }
  [[nodiscard]] std::size_t count() const { return seen->size(); }
  // Throws on zero or several answers: front() on an empty vector is undefined, and a second
  // answer must not pass unnoticed. The reference lasts until the next answer is recorded, since
  // push_back may reallocate.
  [[nodiscard]] const Answer& only() const {
    if (seen->size() != 1) throw std::logic_error("answers: " + std::to_string(seen->size()));
    return seen->front();
  }
};

TEST(Responder, AnswersOnceAndIgnoresLaterAnswers) {
  Answers answers;
  {
    // The inner scope destroys r before the count is taken, so a destructor that rejected an
    // already answered call would show up as a second answer.
    Responder r = answers.responder("backend_port");
    EXPECT_TRUE(r.pending());
    r.resolve(8765);
    EXPECT_FALSE(r.pending());
    r.reject("too late");
    r.resolve(1);
  }
  EXPECT_EQ(answers.count(), 1U);
  EXPECT_TRUE(answers.only().ok);
  EXPECT_EQ(answers.only().value, 8765);
}

TEST(Responder, DroppedUnansweredItRejectsTheCall) {
  Answers answers;
  { Responder r = answers.responder("download_backend_file"); }
  ASSERT_EQ(answers.count(), 1U);
  EXPECT_FALSE(answers.only().ok);
  EXPECT_EQ(answers.only().value, "Command download_backend_file ended without an answer");
}

TEST(Responder, MovingPassesTheDutyOnAndReplacingDropsTheOld) {
  Answers first;
  Answers second;
  Responder a = first.responder("one");
  Responder b = std::move(a);
  EXPECT_FALSE(
      a.pending());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move): on purpose
  // The move itself must not answer: the duty now lies with b, and a owes nothing.
  EXPECT_EQ(first.count(), 0U);

  b = second.responder("two");  // "one" is still owed: rejected as it is replaced
  ASSERT_EQ(first.count(), 1U);
  EXPECT_EQ(first.only().value, "Command one ended without an answer");
  EXPECT_EQ(second.count(), 0U);
  b.resolve();
  // resolve() without a value answers with JSON null, which compares equal to nullptr.
  EXPECT_EQ(second.only().value, nullptr);

  Responder nothing;  // owes nothing: answering it goes nowhere
  EXPECT_FALSE(nothing.pending());
  nothing.resolve(1);
}

// The bridge's own road, on a headless application with the program's policy.
class BridgeCalls : public testing::Test {
 protected:
  static test_support::HeadlessApp app(runtime::InvokeHandler handler) {
    runtime::Context context;
    context.access = app_lib::access_policy();
    runtime::Builder builder;
    builder.invoke_handler(std::move(handler));
    return test_support::build_headless(builder, std::move(context));
  }

  // Can be const although answers get recorded: the responder only copies the shared pointer out
  // of answers_.
  runtime::Invoke call(const std::string& command) const {
    runtime::Invoke invoke;
    invoke.command = command;
    invoke.window_label = "main";
    invoke.origin = "velmor://app";
    invoke.respond = answers_.responder(command);
    return invoke;
  }

  [[nodiscard]] const Answers& answers() const { return answers_; }

 private:
  Answers answers_;
};

TEST_F(BridgeCalls, AHandlerThatForgetsToAnswerHasTheCallRejected) {
  // Returning true claims the command. Returning false would end in "not found" instead, as the
  // table in the last test shows.
  auto owner = app([](const runtime::AppHandle&, runtime::Invoke&) { return true; });
  runtime::detail::handle_call(owner.inner(), call("backend_port"));
  ASSERT_EQ(answers().count(), 1U);
  EXPECT_FALSE(answers().only().ok);
  EXPECT_EQ(answers().only().value, "Command backend_port ended without an answer");
}

TEST_F(BridgeCalls, AQueuedAnswerDroppedWithTheAsyncRuntimeRejectsTheCall) {
  // The handler hands its answer to a task that will not run before the
  // application, and with it the async runtime, is gone.
  std::optional<test_support::HeadlessApp> owner(app([](const runtime::AppHandle& handle,
                                                        runtime::Invoke& invoke) {
    // The closure owns the responder after the move, so the end of handle_call no longer rejects
    // the call. It is mutable because resolve changes the captured responder.
    handle.async().after(std::chrono::hours(1),
                         [respond = std::move(invoke.respond)]() mutable { respond.resolve(); });
    return true;
  }));
  runtime::detail::handle_call(owner->inner(), call("backend_port"));
  EXPECT_EQ(answers().count(), 0U) << "answered before the task ran";
  // Destroying the application discards the queued closure and the responder inside it, whose
  // destructor sends the rejection.
  owner.reset();
  ASSERT_EQ(answers().count(), 1U);
  EXPECT_FALSE(answers().only().ok);
  EXPECT_EQ(answers().only().value, "Command backend_port ended without an answer");
}

TEST_F(BridgeCalls, EveryRoadAnswersExactlyOnce) {
  struct Case {
    std::string command;
    std::string origin;
    bool ok;
    json value;
  };
  auto owner = app([](const runtime::AppHandle&, runtime::Invoke& invoke) {
    if (invoke.command != "backend_port") return false;
    invoke.resolve(1);
    invoke.resolve(2);
    return true;
  });
  // The handler would answer backend_port with 1 from any origin, so the second row's rejection
  // shows that the policy decides before the handler runs. The handler declines app.version just
  // as it does ack_close, yet that call succeeds, so the bridge answers it itself.
  const Case cases[] = {
      {"backend_port", "velmor://app", true, 1},
      {"backend_port", "http://localhost:1", false, "Command backend_port not allowed by ACL"},
      {"ack_close", "velmor://app", false, "Command ack_close not found"},
      {"app.version", "velmor://app", true, ""},
  };
  for (const auto& c : cases) {
    Answers seen;
    runtime::Invoke invoke = call(c.command);
    invoke.origin = c.origin;
    // Each row gets a fresh recorder. The assignment drops the responder made by call(), whose
    // rejection lands in the fixture's answers_ and is not counted here.
    invoke.respond = seen.responder(c.command);
    runtime::detail::handle_call(owner.inner(), std::move(invoke));
    ASSERT_EQ(seen.count(), 1U) << c.command << " " << c.origin;
    EXPECT_EQ(seen.only().ok, c.ok) << c.command;
    EXPECT_EQ(seen.only().value, c.value) << c.command;
  }
}

}  // namespace
