#pragma once
// The little UTF-8 the supervisor needs for the backend's output: lossy
// decoding, counting and cutting by scalar value, and Unicode white-space trims.

#include <cstddef>
#include <string>
#include <string_view>

namespace app_lib::backend::utf8 {

// Valid UTF-8 for any bytes: each maximal ill-formed subpart becomes one U+FFFD.
std::string decode_lossy(std::string_view bytes);

bool is_valid(std::string_view bytes);

// The functions below expect valid UTF-8.

std::size_t count_scalars(std::string_view text);
// The first (last) n scalar values, or all of the text when it holds fewer.
std::string_view first_scalars(std::string_view text, std::size_t n);
std::string_view last_scalars(std::string_view text, std::size_t n);

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace app_lib::backend::utf8
