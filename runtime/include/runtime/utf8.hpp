#pragma once
// UTF-8: validation, lossy decoding, counting and cutting by scalar value, and
// Unicode white-space trims. The one place that reads the encoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace runtime::utf8 {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// Valid UTF-8 for any bytes: each maximal ill-formed subpart becomes one U+FFFD.
std::string decode_lossy(std::string_view bytes);
// The same substitution, as scalar values.
std::u32string decode_scalars(std::string_view bytes);
// Appends one scalar value, encoded.
void append(std::string& out, char32_t scalar);

// The length of the longest prefix of at most `limit` bytes (0 < limit <=
// bytes.size()) that does not end inside a sequence. Bytes that are not UTF-8
// anyway are cut at the limit, so the prefix is never empty.
std::size_t cut(std::string_view bytes, std::size_t limit);

// No byte above 0x7F: one byte per scalar value.
bool is_ascii(std::string_view bytes);

// The functions below expect valid UTF-8.

std::size_t count_scalars(std::string_view text);
// The first (last) n scalar values, or all of the text when it holds fewer.
std::string_view first_scalars(std::string_view text, std::size_t n);
std::string_view last_scalars(std::string_view text, std::size_t n);

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace runtime::utf8
