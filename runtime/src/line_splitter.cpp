#include "line_splitter.hpp"

#include <algorithm>

#include "runtime/utf8.hpp"

namespace runtime::process {

std::optional<std::string> LineSplitter::take() {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.empty()) return std::nullopt;
  const std::size_t window = std::min(rest.size(), max_chunk);
  const std::size_t newline = rest.substr(0, window).find('\n', scanned_);
  std::size_t length = 0;
  if (newline != std::string_view::npos) {
    length = newline + 1;
  } else if (rest.size() >= max_chunk) {
    length = utf8::cut(rest, max_chunk);
  } else if (eof_) {
    length = rest.size();
  } else {
    scanned_ = rest.size();
    return std::nullopt;
  }
  std::string chunk(rest.substr(0, length));
  start_ += length;
  scanned_ = 0;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= std::max(max_chunk, buffer_.size() / 2)) {
    // Half of the buffer or more is taken: moving the rest costs no more than
    // what was taken since the last move.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return chunk;
}

bool LineSplitter::has_chunk() {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.empty()) return false;
  if (eof_ || rest.size() >= max_chunk) return true;
  if (rest.find('\n', scanned_) != std::string_view::npos) return true;
  scanned_ = rest.size();
  return false;
}

}  // namespace runtime::process
