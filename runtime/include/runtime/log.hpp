#pragma once
// The process-wide logger. Records written before install() or after
// shutdown() are dropped. The platform backend routes its libraries' own
// messages here once it starts.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace runtime::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Settings {
  Level threshold = Level::Info;
  bool to_stdout = true;
  // Made owner-only (0600) in a folder created owner-only (0700) with its parents.
  std::filesystem::path file;
  std::uintmax_t max_file_size = 0;  // 0: no limit
  // Targets whose Debug records are written whatever the threshold.
  std::vector<std::string> debug_targets{};
  // The program's own folder that holds the file's: it and the folders below
  // it on the way to the file lose the bits of others an earlier version gave
  // them. Empty: the file's folder alone.
  std::filesystem::path own_folder{};
};

// Installs the process-wide logger; fails when the folder or file cannot be made.
Result<void> install(const Settings& settings);
// Ends the logger installed last: its file is closed once the records being
// written are done, and later records are dropped. The program calls it at the
// end, once its own threads are joined; another install() starts again.
void shutdown();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
// Records of one level and target, each message `prefix` followed by one of
// `messages`: the same lines as written one after another, but each target
// takes its lock once and writes the lines between two rotations together.
void write_batch(Level level, std::string_view target, std::string_view prefix,
                 std::span<const std::string_view> messages);

inline void error(std::string_view target, std::string_view m) {
  write(Level::Error, target, m);
}
inline void warn(std::string_view target, std::string_view m) {
  write(Level::Warn, target, m);
}
inline void info(std::string_view target, std::string_view m) {
  write(Level::Info, target, m);
}
inline void debug(std::string_view target, std::string_view m) {
  write(Level::Debug, target, m);
}

}  // namespace runtime::log
