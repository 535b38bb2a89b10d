#pragma once
// The backend's ready line: "MIREVALDEN_BACKEND_READY " and a JSON payload
// naming the port it listens on.

#include <cstdint>
#include <optional>
#include <string_view>

namespace app_lib::backend::events {

inline constexpr std::string_view kReadyPrefix = "MIREVALDEN_BACKEND_READY ";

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

}  // namespace app_lib::backend::events
