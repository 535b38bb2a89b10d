#pragma once
// The backend's ready line: "MIREVALDEN_BACKEND_READY " and a JSON payload
// naming the port it listens on.

#include <cstdint>
#include <optional>
#include <string_view>

namespace app_lib::backend::events {

// The port announced by the first ready line in the text, if any.
std::optional<std::uint16_t> ready_port_from_stdout(std::string_view text);

}  // namespace app_lib::backend::events
