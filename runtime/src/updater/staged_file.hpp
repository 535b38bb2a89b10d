#pragma once
// The downloaded archive on disk: a private file whose name is removed as soon
// as it is open, so that nothing of it stays when the process ends, however it ends.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "runtime/result.hpp"
#include "runtime/unique_fd.hpp"

namespace runtime::updater {

class StagedFile {
 public:
  // In `dir`, or in the system's temporary folder when `dir` takes no file.
  static Result<StagedFile> create(const std::filesystem::path& dir, const std::string& prefix);

  // Every byte, or the system's text.
  Result<void> append(std::span<const std::uint8_t> bytes);

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  explicit StagedFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace runtime::updater
