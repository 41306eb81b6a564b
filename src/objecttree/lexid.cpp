/*
 * Makes ids that sort after a given text by adding a fixed step to a number written in the
 * generator's alphabet. Next deals with foreign characters first, because NextBlocks uses the
 * digit table without checking for -1. The constructor fills all the state and later calls only
 * read it.
 */
#include "objecttree/lexid.h"

#include <cstring>

namespace ow::objecttree {

LexIdGenerator::LexIdGenerator(std::string alphabet, size_t block_size, uint64_t step)
    : alphabet_(std::move(alphabet)), block_size_(block_size), step_(step), capacity_(1) {
  // The product must fit in 64 bits; the order ids need 92^4 = 71639296.
  for (size_t i = 0; i < block_size_; ++i) capacity_ *= alphabet_.size();
  std::memset(digit_, -1, sizeof(digit_));
  for (size_t i = 0; i < alphabet_.size(); ++i) {
    digit_[static_cast<uint8_t>(alphabet_[i])] = static_cast<int>(i);
  }
}

std::string LexIdGenerator::Next(std::string_view after) const {
  for (char c : after) {
    if (digit_[static_cast<uint8_t>(c)] < 0) return std::string(after) + First();
  }
  return NextBlocks(after);
}

std::string LexIdGenerator::NextBlocks(std::string_view after) const {
  const uint64_t n = alphabet_.size();
  std::string out;
  for (;;) {
    // The first block of what is left, padded with the smallest character.
    std::string block(after.substr(0, block_size_));
    block.resize(block_size_, alphabet_[0]);
    after.remove_prefix(std::min(after.size(), block_size_));
    uint64_t value = 0;
    for (char c : block) value = value * n + static_cast<uint64_t>(digit_[static_cast<uint8_t>(c)]);
    // With alphabet "abc", block size 2 and step 4 the capacity is 9: "bb" is 4 and becomes 8,
    // "cc". "bc" is 5 and would reach 9, so it is kept and the next block gives "bcbb". The step
    // must be below the capacity, or an empty rest would never end the loop.
    if (value + step_ < capacity_) {
      value += step_;
      for (size_t i = block_size_; i-- > 0;) {
        block[i] = alphabet_[value % n];
        value /= n;
      }
      return out + block;
    }
    // The block is full: keep it and continue in the next one.
    out += block;
  }
}

const LexIdGenerator& OrderIds() {
  static const LexIdGenerator* generator = [] {
    std::string alphabet;
    for (char c = '!'; c <= '~'; ++c) {
      if (c != '"' && c != '\\') alphabet.push_back(c);
    }
    return new LexIdGenerator(std::move(alphabet), 4, 100);
  }();
  return *generator;
}

}  // namespace ow::objecttree
