// An update archive as any bytes. The check must never crash, and an archive
// it passes unpacks only below the target: nothing appears beside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "updater/archive.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Scratch {
  fs::path root;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "velmor-archive-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    root = pattern;
  }
  ~Scratch() { fs::remove_all(root); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (!runtime::updater::check_archive(bytes)) return 0;
  Scratch scratch;
  const fs::path target = scratch.root / "target";
  fs::create_directory(target);
  (void)runtime::updater::extract_archive(bytes, target);
  // Only the target itself is in the scratch folder.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(scratch.root)) {
    check(e.path() == target);
    ++entries;
  }
  check(entries == 1);
  return 0;
}
