#pragma once
// What the watcher makes of a backend's standard error and of its end: runs of
// chunks logged with one call and kept in the record, and the exit's text.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/stderr_record.hpp"
#include "runtime/process.hpp"

namespace app_lib::backend::events {

// Consecutive chunks of standard error: logged with one call and added to the
// record together.
class StderrRun {
 public:
  explicit StderrRun(std::uint64_t generation);

  // Takes a chunk as valid UTF-8: the bytes themselves when they are ASCII, as
  // most output is. Valid while the bytes are.
  void add(std::string_view bytes);
  // All of a run's chunks, checked at once while they are ASCII.
  void add(const runtime::process::OutputRun& output);
  void flush(StderrRecord& record);

 private:
  std::string prefix_;
  std::vector<std::string_view> chunks_;
  std::deque<std::string> decoded_;  // stays where it is as it grows
};

// Logs a chunk of standard error and adds it to the generation's record,
// which is cut to its beginning and its end past 4000 characters.
void record_stderr(std::uint64_t generation, std::string& record, std::string_view bytes);

// The last error text of an exit, with the record's last lines when it has any.
std::string termination_message(std::optional<int> code, std::optional<int> signal,
                                std::string_view record);

}  // namespace app_lib::backend::events
