#include "backend/stderr_run.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace app_lib::backend::events {
namespace {

// The watcher's own log target: these lines are its lines.
constexpr std::string_view kTarget = "app_lib::backend::events";

}  // namespace

StderrRun::StderrRun(std::uint64_t generation)
    : prefix_(fmt::format("[backend:{}] stderr: ", generation)) {}

void StderrRun::add(std::string_view bytes) {
  if (runtime::utf8::is_ascii(bytes)) {
    chunks_.push_back(bytes);
  } else {
    chunks_.push_back(decoded_.emplace_back(runtime::utf8::decode_lossy(bytes)));
  }
}

void StderrRun::add(const runtime::process::OutputRun& output) {
  if (runtime::utf8::is_ascii(output.bytes)) {
    for (std::size_t i = 0; i < output.size(); ++i) chunks_.push_back(output.chunk(i));
    return;
  }
  for (std::size_t i = 0; i < output.size(); ++i) add(output.chunk(i));
}

void StderrRun::flush(StderrRecord& record) {
  if (chunks_.empty()) return;
  // Logging switched off entirely: the chunks are only recorded.
  if (runtime::log::enabled(runtime::log::Level::Error)) {
    runtime::log::write_batch(runtime::log::Level::Error, kTarget, prefix_, chunks_);
  }
  record.append(chunks_);
  chunks_.clear();
  decoded_.clear();
}

void record_stderr(std::uint64_t generation, std::string& record, std::string_view bytes) {
  StderrRun run(generation);
  run.add(bytes);
  StderrRecord kept(std::move(record));
  run.flush(kept);
  record = kept.text();
}

std::string termination_message(std::optional<int> code, std::optional<int> signal,
                                std::string_view record) {
  std::string message;
  if (code) {
    message = fmt::format("backend process exited unexpectedly with code {}", *code);
  } else if (signal) {
    message = fmt::format("backend process exited unexpectedly by signal {}", *signal);
  } else {
    message = "backend process exited unexpectedly";
  }
  const std::string_view last = runtime::utf8::trim(record);
  if (!last.empty()) message.append("\n\nLast stderr:\n").append(last);
  return message;
}

}  // namespace app_lib::backend::events
