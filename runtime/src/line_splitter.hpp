#pragma once
// A child's output cut into lines and bounded chunks, as the process events carry it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/process.hpp"

namespace runtime::process {

class LineSplitter {
 public:
  void feed(std::string_view data) { buffer_.append(data); }
  // The end of the pipe: what is left is one last chunk.
  void finish() { eof_ = true; }

  // The next complete chunk: a line with its "\n", a piece of at most max_chunk
  // bytes of a longer line, cut on a UTF-8 boundary, or the last bytes before
  // the end of the pipe.
  std::optional<std::string> take();
  // Every chunk take() would give now, added to the run: one copy, no string each.
  void take_into(OutputRun& run);
  bool has_chunk();

 private:
  // Drops the first `length` bytes of the rest, taken.
  void consume(std::size_t length);

  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes of the rest already known to hold no "\n"
  bool eof_ = false;
};

}  // namespace runtime::process
