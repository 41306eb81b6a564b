// The stored changes this device has already verified.
//
// Opening a replica verifies every stored change again: its bytes against its
// id, its signature, its signer and its decryption. Of these, the signature
// check costs the most, and its answer for given bytes never changes. The
// database therefore keeps a mark (meta key "verified"): every stored change
// up to an add sequence has been verified here, bound by a keyed hash over the
// workspace's root, that sequence and those changes' ids in add order. Its key
// is derived from the account's private signing key, which only the
// credential store holds, so a mark cannot be made or moved by whoever can
// only write the database. A change under a valid mark still has its bytes
// checked against its id (the id is a hash of the bytes), so it is the very
// change that was verified; only its signature is not checked again. An
// invalid, foreign or missing mark simply covers nothing.
#ifndef OW_SYNCCORE_VERIFIED_CHANGES_H_
#define OW_SYNCCORE_VERIFIED_CHANGES_H_

#include <sodium.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/bind.h"
#include "objecttree/memory_storage.h"

namespace ow::synccore {

inline constexpr std::string_view kVerifiedKey = "verified";

// {"seq": add sequence, "mac": 64 hexadecimal digits}
struct VerifiedMark {
  uint64_t seq = 0;
  std::string mac;
};

// The keyed hash of a storage's changes in add order, kept open so that the
// next mark costs only the changes added since the last one.
class VerifiedMarker {
 public:
  VerifiedMarker(std::span<const uint8_t> private_key, std::string_view root_id);
  ~VerifiedMarker();
  VerifiedMarker(const VerifiedMarker&) = default;
  VerifiedMarker& operator=(const VerifiedMarker&) = default;

  // Takes in the changes of `storage` after those taken in so far, up to add
  // sequence `through` (all of them when 0). False, and nothing taken in,
  // when `storage` is not of the same root or does not hold the changes
  // taken in so far.
  bool Add(const objecttree::MemoryStorage& storage, uint64_t through = 0);
  // The add sequence of the last change taken in.
  uint64_t seq() const { return seq_; }
  // The mark for the changes taken in so far.
  VerifiedMark Mark() const;
  // mark.seq when `mark` is this marker's mark for the changes taken in so
  // far, else 0 (always 0 without a key).
  uint64_t Vouches(const VerifiedMark& mark) const;

 private:
  crypto_generichash_state state_;
  std::string root_id_;
  bool keyed_;
  uint64_t seq_ = 0;
  std::string last_id_;  // of the change at seq_
};

// The mark for every change of `storage` up to its current sequence.
VerifiedMark MarkVerified(std::span<const uint8_t> private_key,
                          const objecttree::MemoryStorage& storage);

// The add sequence up to which `mark` vouches for the changes of `storage`:
// mark.seq when it was made with this key over exactly these changes, else 0.
uint64_t VerifiedThrough(std::span<const uint8_t> private_key,
                         const objecttree::MemoryStorage& storage, const VerifiedMark& mark);

}  // namespace ow::synccore

template <>
struct ow::json::Binding<ow::synccore::VerifiedMark> {
  using T = ow::synccore::VerifiedMark;
  static constexpr auto fields = std::make_tuple(Member("seq", &T::seq), Member("mac", &T::mac));
};

#endif  // OW_SYNCCORE_VERIFIED_CHANGES_H_
