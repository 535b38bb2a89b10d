#include "backend/ready_line.hpp"

#include <nlohmann/json.hpp>

#include "runtime/process.hpp"
#include "runtime/utf8.hpp"

namespace app_lib::backend::events {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kLongestCharacter = 4;  // bytes of one UTF-8 sequence

std::optional<std::uint16_t> as_port(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > 0xFFFFU) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// The payload: an object whose one "port" member holds the port (other members
// are ignored), or an array holding the port alone.
std::optional<std::uint16_t> parse_payload(std::string_view payload) {
  int port_members = 0;
  const Json::parser_callback_t count_ports = [&port_members](int depth, Json::parse_event_t event,
                                                              Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "port") ++port_members;
    return true;
  };
  const Json document = Json::parse(payload, count_ports, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  if (document.is_object()) {
    if (port_members != 1) return std::nullopt;
    return as_port(document.at("port"));
  }
  if (document.is_array() && document.size() == 1) return as_port(document.front());
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> ready_port_from_stdout(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t feed = text.find('\n', begin);
    std::string_view line =
        feed == std::string_view::npos ? text.substr(begin) : text.substr(begin, feed - begin);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    begin = feed == std::string_view::npos ? text.size() : feed + 1;

    line = runtime::utf8::trim(line);
    if (!line.starts_with(kReadyPrefix)) continue;
    if (const std::optional<std::uint16_t> port = parse_payload(line.substr(kReadyPrefix.size()))) {
      return port;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> ready_port_from_chunk(StdoutLines& lines, std::string_view bytes,
                                                   std::string_view text) {
  const bool begins = lines.at_line_start;
  const bool ends_line = bytes.ends_with('\n');
  lines.at_line_start = ends_line;
  // A chunk without its line feed is the output's last bytes, or a piece of a
  // longer line, cut at most one character's bytes short of the chunk's size.
  const bool piece = !ends_line && bytes.size() + kLongestCharacter >= runtime::process::max_chunk;
  if (!begins || piece) return std::nullopt;
  return ready_port_from_stdout(text);
}

}  // namespace app_lib::backend::events
