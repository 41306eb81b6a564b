// Head sync: range-based set reconciliation (after Meyer's range-based set
// reconciliation and Hoyte's negentropy) over a space's elements: each tree's
// id with a hash of its heads, the access list's head, each key-value entry.
//
// Elements are (id, 32-byte hash) pairs, ordered by id. A message is a list of
// contiguous ranges covering every possible id; each range is skipped (the
// sender believes it agrees), carries a fingerprint of the sender's elements
// in it, or lists them. Whoever receives a differing fingerprint splits the
// range: a few elements are listed, more are split into kBuckets
// sub-fingerprints. The initiator learns the differences from the responder's
// lists; the responder keeps no state between messages. When nothing differs
// the exchange is one round trip whose bytes do not depend on the number of
// elements.
//
// Fingerprint of a range: the first 16 bytes of SHA-256(sum || count), where
// sum is the sum modulo 2^256 of SHA-256(len(id) || id || hash) over the
// range's elements (little-endian) and count their number (8 bytes LE).
// Prefix sums make every range's fingerprint O(log n).
//
// Everything here is pure. ElementSet is immutable once built and may be
// shared between threads; an Initiator is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ow::p2p::space {

using Hash = std::array<uint8_t, 32>;
using Fingerprint = std::array<uint8_t, 16>;

struct Element {
  std::string id;
  Hash hash{};
  friend bool operator==(const Element&, const Element&) = default;
};

// Message limits; bigger or longer input is refused by the decoder.
inline constexpr size_t kMaxHeadSyncBytes = 4 << 20;
inline constexpr size_t kMaxRanges = 1 << 16;
inline constexpr size_t kMaxElements = 1 << 16;
inline constexpr size_t kMaxIdBytes = 256;
// How a differing range is split.
inline constexpr size_t kBuckets = 16;
inline constexpr size_t kIdListThreshold = 16;
// A responder lists at most this many elements in one range (more: split),
// and at most kReplyBudget in one reply (the rest waits for the next round).
inline constexpr size_t kMaxIdList = 4096;
inline constexpr size_t kReplyBudget = 16384;

struct Range {
  enum class Mode { kSkip, kFingerprint, kIdList };
  std::string upper;  // exclusive; ignored when unbounded
  bool unbounded = false;
  Mode mode = Mode::kSkip;
  Fingerprint fingerprint{};
  std::vector<Element> elements;
  friend bool operator==(const Range&, const Range&) = default;
};

struct HeadSyncMessage {
  std::string space_id;
  std::vector<Range> ranges;
  friend bool operator==(const HeadSyncMessage&, const HeadSyncMessage&) = default;
};

std::string EncodeHeadSync(const HeadSyncMessage& message);
// Fails "malformed head sync message" (not the wire form, a hash or
// fingerprint of the wrong size, bounds that do not increase, a last range
// that is bounded, an empty message) or "head sync message too large".
Result<HeadSyncMessage> DecodeHeadSync(std::span<const uint8_t> bytes);

class ElementSet {
 public:
  // Sorts `elements` by id; a repeated id keeps its last element.
  explicit ElementSet(std::vector<Element> elements);
  const std::vector<Element>& elements() const { return elements_; }
  size_t size() const { return elements_.size(); }
  // Index of the first element whose id is at least `bound` (size() when
  // unbounded).
  size_t LowerBound(std::string_view bound, bool unbounded) const;
  // Fingerprint of elements [begin, end).
  Fingerprint FingerprintOf(size_t begin, size_t end) const;

 private:
  std::vector<Element> elements_;
  std::vector<std::array<uint64_t, 4>> prefix_;  // prefix_[i]: sum of the first i
};

// The responder's answer to `message` over `mine` (same space id).
HeadSyncMessage Respond(const ElementSet& mine, const HeadSyncMessage& message);

struct Difference {
  enum class Kind { kTheirsOnly, kMineOnly, kChanged };
  std::string id;
  Kind kind = Kind::kChanged;
  friend bool operator==(const Difference&, const Difference&) = default;
};

class Initiator {
 public:
  Initiator(std::string space_id, const ElementSet& mine);
  // The first message: one fingerprint of everything (or the list, when small).
  HeadSyncMessage Start();
  // Reads the responder's reply; the next message to send, or nullopt when
  // the sets are reconciled (differences() is then complete).
  std::optional<HeadSyncMessage> Process(const HeadSyncMessage& reply);
  // Sorted by id.
  std::vector<Difference> differences() const;

 private:
  std::string space_id_;
  const ElementSet& mine_;
  std::vector<Difference> diffs_;
};

// Runs a whole exchange against `respond` (the responder's side, e.g. over
// RPC); fails "head sync did not converge" after `max_rounds` round trips.
struct SyncStats {
  int round_trips = 0;
  size_t bytes_sent = 0;
  size_t bytes_received = 0;
};
using Responder = std::function<Result<std::string>(const std::string& request)>;
Result<std::vector<Difference>> Reconcile(const std::string& space_id, const ElementSet& mine,
                                          const Responder& respond, SyncStats* stats = nullptr,
                                          int max_rounds = 64);

// The hash an element carries for a list of ids (e.g. a tree's heads):
// SHA-256 of the sorted ids, each followed by a zero byte.
Hash HashOfIds(std::vector<std::string> ids);

}  // namespace ow::p2p::space
