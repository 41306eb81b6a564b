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

#include <cstdint>
#include <span>
#include <string>

#include "json/bind.h"
#include "objecttree/memory_storage.h"

namespace ow::synccore {

inline constexpr std::string_view kVerifiedKey = "verified";

// {"seq": add sequence, "mac": 64 hexadecimal digits}
struct VerifiedMark {
  uint64_t seq = 0;
  std::string mac;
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
