#pragma once
// The answer to one page call. Whoever will answer holds it: it is moved, never
// copied, and answers at most once. Destroyed while the answer is still owed (a
// handler that forgot, a task dropped when the async runtime was torn down, an
// application that is gone), it rejects the call with
// "Command NAME ended without an answer", so a page never waits for an
// answer that cannot come.
//
// An asynchronous command moves the responder out of its call into the task
// that finishes the work, and answers from there:
//
//   app.async().spawn([respond = std::move(call.respond)]() mutable {
//     respond.resolve(...);  // or respond.reject("error text")
//   });
//
// One owner at a time: move it to the thread that answers; it needs no lock.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/unique_function.hpp"

namespace runtime {

class Responder {
 public:
  // Receives the one answer: true and the value, or false and the error value.
  // Called exactly once, on the thread that answers or drops the responder.
  using Sink = UniqueFunction<void(bool ok, nlohmann::json value)>;

  // Owes nothing: for calls that no page waits on.
  Responder() = default;
  Responder(std::string command, Sink sink);
  Responder(Responder&& other) noexcept;
  // A responder still owed its answer is dropped (rejected) before it is replaced.
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // The first answer is sent; any later one, and any answer of a responder
  // that owes nothing, is ignored.
  void resolve(nlohmann::json value = nullptr);
  void reject(nlohmann::json error);

  // Whether the answer is still owed.
  [[nodiscard]] bool pending() const { return static_cast<bool>(sink_); }
  [[nodiscard]] const std::string& command() const { return command_; }

 private:
  void answer(bool ok, nlohmann::json value);
  void drop();

  std::string command_;
  Sink sink_;
};

// "Command NAME ended without an answer": what a dropped responder answers.
std::string unanswered(std::string_view command);

}  // namespace runtime
