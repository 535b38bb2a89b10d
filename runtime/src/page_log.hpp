#pragma once
// What pages may put in the log: the embedded page's own reports at their level,
// and, where a window asks for it (development bundles), every page's console
// messages at Debug level. Both arrive as one JSON text posted to the script
// message handler of the names' page_log.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/context.hpp"
#include "runtime/log.hpp"

namespace runtime::detail {

inline constexpr std::string_view kPageLogTarget = "webview::page";
inline constexpr std::string_view kConsoleLogTarget = "webview::console";

struct PageLogRecord {
  log::Level level = log::Level::Info;
  std::string_view target;
  std::string message;
};

// The record for one posted message, or nothing when it is misshapen or its
// page may not write it. page_uri is the top-level page's URI as the engine
// reports it.
std::optional<PageLogRecord> page_log_record(std::string_view posted, std::string_view page_uri,
                                             const Names& names, bool console_to_log);

// The script, injected at document start, that copies console.* calls and
// uncaught errors to the handler while passing them on unchanged.
std::string console_forward_script(const Names& names);

}  // namespace runtime::detail
