/*
 * Delivers one answer per command through a sink. A filled sink_ means an answer is still owed:
 * answer empties it before calling it, so later calls do nothing, and a responder destroyed or
 * overwritten while owing one rejects with the unanswered text.
 */
#include "runtime/responder.hpp"

#include <fmt/format.h>

#include <utility>

#include "bridge.hpp"

namespace runtime {

std::string unanswered(std::string_view command) {
  return fmt::format("Command {} ended without an answer", detail::shown_command(command));
}

Responder::Responder(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

// The exchange leaves other without a sink, so its destructor sends no second answer.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, Sink())) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // Must come before command_ is replaced, since the rejection names the old command.
    drop();
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, Sink());
  }
  return *this;
}

Responder::~Responder() {
  drop();
}

void Responder::resolve(nlohmann::json value) {
  answer(true, std::move(value));
}

void Responder::reject(nlohmann::json error) {
  answer(false, std::move(error));
}

void Responder::answer(bool ok, nlohmann::json value) {
  if (!sink_) return;
  // Taken out first: whatever the sink does, this responder owes nothing more.
  Sink sink = std::exchange(sink_, Sink());
  sink(ok, std::move(value));
}

void Responder::drop() {
  if (sink_) answer(false, unanswered(command_));
}

}  // namespace runtime
