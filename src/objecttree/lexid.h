// LexIdGenerator: identifiers that sort after a given one, bytewise.
//
// An identifier is a sequence of blocks of `block_size` characters from the
// alphabet; a block is a number in base alphabet-size, most significant
// character first. Next(after):
//   - empty `after`: the single block whose value is `step`;
//   - otherwise take the first block of `after` (shorter remainders are padded
//     with the alphabet's smallest character): when its value plus `step`
//     still fits in a block, that block alone is the answer; when it overflows,
//     the answer is the block unchanged followed by Next(rest of `after`).
//   - an `after` holding a character outside the alphabet: `after` followed by
//     Next("").
// Every answer is strictly greater than `after` bytewise (the alphabet must be
// in ascending byte order). Immutable; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ow::objecttree {

class LexIdGenerator {
 public:
  LexIdGenerator(std::string alphabet, size_t block_size, uint64_t step);

  std::string Next(std::string_view after) const;
  std::string First() const { return Next({}); }

 private:
  std::string NextBlocks(std::string_view after) const;

  std::string alphabet_;
  size_t block_size_;
  uint64_t step_;
  uint64_t capacity_;  // alphabet size ^ block size
  int digit_[256];     // character -> digit, -1 outside the alphabet
};

// The generator of order ids: the 92 printable ASCII characters from "!" to
// "~" without the quotation mark and the backslash, block size 4, step 100.
const LexIdGenerator& OrderIds();

}  // namespace ow::objecttree
