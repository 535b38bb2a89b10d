#pragma once
// Files written from start to end: opened for writing (created when missing,
// truncated when present), and a write buffer in front of one.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace runtime::file {

// What a path that is no regular file (a FIFO, a device, a folder) is refused with.
inline constexpr std::string_view not_regular = "not a regular file";

// Owns its descriptor; closed when the handle goes.
class File {
 public:
  // Permission bits 0666 before the process umask. Opening never blocks; a
  // path that is no regular file is refused with `not_regular`, one with a nul
  // character with the system's text for an invalid argument. Other errors
  // are the operating system's text.
  static Result<File> create(const std::filesystem::path& path);

  // Every byte, or the operating system's text.
  Result<void> write_all(std::string_view bytes);

 private:
  explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Small writes gather in the buffer; a write that does not fit flushes it, and
// one at least as large as the buffer goes to the file directly. Bytes still
// buffered when the writer goes without a flush are lost.
class BufferedWriter {
 public:
  BufferedWriter(File file, std::size_t capacity);

  Result<void> write(std::string_view bytes);
  Result<void> flush();

 private:
  File file_;
  std::string buffer_;
  std::size_t capacity_;
};

}  // namespace runtime::file
