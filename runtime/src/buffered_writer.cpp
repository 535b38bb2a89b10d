#include "runtime/file.hpp"

namespace runtime::file {

BufferedWriter::BufferedWriter(File file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity) {
  buffer_.reserve(capacity);
}

Result<void> BufferedWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (bytes.size() >= capacity_) return file_.write_all(bytes);
  buffer_.append(bytes);
  return {};
}

Result<void> BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  auto written = file_.write_all(buffer_);
  // What the file took is gone from the buffer either way: a retry must not
  // write it twice, and a failed write leaves the file as it is.
  buffer_.clear();
  return written;
}

}  // namespace runtime::file
