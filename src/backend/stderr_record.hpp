#pragma once
// The bounded record of one backend's standard error, kept as it grows: past
// 4000 characters it is the first 1987, a marker and the last 1987. Once cut,
// the head no longer changes and the tail is the stream's latest output, so
// each addition costs its own length, not the record's.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::backend {

class StderrRecord {
 public:
  StderrRecord() = default;
  // Continues from a record's text (valid UTF-8, at most 4000 characters).
  explicit StderrRecord(std::string text);

  // Adds valid UTF-8 text.
  void append(std::string_view text);
  // Adds each text in turn; once cut, only those that reach into the tail are read.
  void append(std::span<const std::string_view> texts);
  [[nodiscard]] std::string text() const;

 private:
  void keep_tail_bound();

  std::string head_;            // the whole record until the first cut
  std::size_t head_count_ = 0;  // its characters
  bool cut_ = false;
  std::string tail_;  // holds the tail from tail_start_ on
  std::size_t tail_start_ = 0;
  std::size_t tail_count_ = 0;  // characters from tail_start_ on
};

}  // namespace app_lib::backend
