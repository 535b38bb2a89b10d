// Accelerator texts and image headers as a page could shape them. Parsing
// must never crash; what parses must print to a text that parses back to the
// same accelerator; a format is told only from the bytes it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accelerator.hpp"
#include "page_resources.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace runtime::detail;
  if (auto parsed = parse_accelerator(input)) {
    check(!parsed->key.empty());
    auto again = parse_accelerator(accelerator_text(*parsed));
    check(again.has_value() && *again == *parsed);
  }
  if (auto format = sniff_image_format(input)) {
    check(*format == ImageFormat::Svg || size >= 3);
  }
  if (size >= 8) {
    std::int64_t w = 0;
    std::int64_t h = 0;
    for (int i = 0; i < 4; ++i) {
      w = (w << 8U) | data[i];
      h = (h << 8U) | data[4 + i];
    }
    check(check_image_size(w, h).has_value() ==
          (w > 0 && h > 0 &&
           static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) <= max_image_pixels));
  }
  return 0;
}
