// UTF-8 helpers shared by the writer, the reader and the record checks.
//
// "Invalid" follows one rule everywhere: a byte that does not begin a
// well-formed UTF-8 sequence (overlong forms, surrogate code points and code
// points above U+10FFFF are not well-formed) is invalid on its own; the bytes
// after it are looked at afresh. So a truncated three-byte sequence counts as
// two invalid bytes, and each is replaced by one U+FFFD.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ow::json {

// True when `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// The number of code points of a well-formed UTF-8 text (bytes that are not
// continuation bytes). REQUIRES: ValidUTF8(valid_utf8).
size_t CountCodePoints(std::string_view valid_utf8);

// `s` with every invalid byte replaced by U+FFFD (EF BF BD).
std::string ReplaceInvalidUTF8(std::string_view s);

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when
// the first byte does not begin one (or `s` is empty).
size_t UTF8SequenceLength(std::string_view s);

}  // namespace ow::json
