#include "line_splitter.hpp"

#include <algorithm>
#include <utility>

#include "runtime/utf8.hpp"

namespace runtime::process {
namespace {

// The length of the chunk `rest` starts with, 0 while it is not complete.
// `scanned`: its first bytes already known to hold no "\n".
std::size_t next_length(std::string_view rest, std::size_t scanned, bool eof) {
  if (rest.empty()) return 0;
  const std::size_t window = std::min(rest.size(), max_chunk);
  const std::size_t newline = rest.substr(0, window).find('\n', scanned);
  if (newline != std::string_view::npos) return newline + 1;
  if (rest.size() >= max_chunk) return utf8::cut(rest, max_chunk);
  return eof ? rest.size() : 0;
}

}  // namespace

std::optional<std::string> LineSplitter::take() {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  const std::size_t length = next_length(rest, scanned_, eof_);
  if (length == 0) {
    scanned_ = rest.size();
    return std::nullopt;
  }
  std::string chunk(rest.substr(0, length));
  consume(length);
  return chunk;
}

void LineSplitter::take_into(OutputRun& run) {
  const std::string_view rest = std::string_view(buffer_).substr(start_);
  std::size_t taken = 0;
  const std::size_t base = run.bytes.size();
  for (std::size_t scanned = scanned_;;) {
    const std::size_t length = next_length(rest.substr(taken), scanned, eof_);
    if (length == 0) break;
    taken += length;
    run.ends.push_back(base + taken);
    scanned = 0;
  }
  if (taken == 0) {
    scanned_ = rest.size();
    return;
  }
  if (base == 0 && start_ == 0 && taken >= buffer_.capacity() / 2) {
    // Most of the buffer is whole chunks: it becomes the run's as it is, and
    // only the part after them is copied, into a new buffer as large.
    std::string next;
    next.reserve(buffer_.capacity());
    next.append(rest.substr(taken));
    buffer_.resize(taken);
    run.bytes = std::exchange(buffer_, std::move(next));
    scanned_ = buffer_.size();
    return;
  }
  run.bytes.append(rest.substr(0, taken));
  consume(taken);
  scanned_ = buffer_.size() - start_;
}

void LineSplitter::consume(std::size_t length) {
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
