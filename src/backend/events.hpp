#pragma once
// Follows one launched backend through its event stream: logs its output,
// learns the port from the ready line, keeps the tail of its standard error
// and reports to BackendState under the generation test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app.hpp"
#include "runtime/process.hpp"

namespace app_lib::backend::events {

// Starts the watcher of one generation on the async runtime and returns at once.
void watch(const runtime::AppHandle& app, std::uint64_t generation,
           runtime::process::EventStream events);

// The port announced by the first ready line in the text, if any.
std::optional<std::uint16_t> ready_port_from_stdout(std::string_view text);

// Where one generation's standard output stands between its chunks.
struct StdoutLines {
  bool at_line_start = true;  // the next chunk begins a line
};

// The port of a ready line in one chunk of standard output, as the process
// events cut it (a line, a piece of a longer line, or the last bytes). Only a
// chunk that begins a line and holds it whole can be the ready line: a piece of
// a line longer than one chunk is not, wherever the reads fell.
std::optional<std::uint16_t> ready_port_from_chunk(StdoutLines& lines, std::string_view bytes,
                                                   std::string_view text);

// Logs a chunk of standard error and adds it to the generation's record,
// which is cut to its beginning and its end past 4000 characters.
void record_stderr(std::uint64_t generation, std::string& record, std::string_view bytes);

// The last error text of an exit, with the record's last lines when it has any.
std::string termination_message(std::optional<int> code, std::optional<int> signal,
                                std::string_view record);

}  // namespace app_lib::backend::events
