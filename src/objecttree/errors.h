// The fixed messages of the object-tree library's plain errors, in one place.
//
// Every failure of this module is a plain ow::Error (no code) carrying exactly
// one of these texts, sometimes with a cause (for example the storage's own
// error). Callers above decide by code only; these texts are for logs and for
// tests that pin down which check refused an input.
#pragma once

namespace ow::objecttree::errors {

// Keys and text forms.
inline constexpr char kInvalidPrivateKey[] = "invalid private key";
inline constexpr char kInvalidPublicKey[] = "invalid public key";
inline constexpr char kInvalidAccountText[] = "invalid account text";
inline constexpr char kAccountChecksum[] = "account text checksum mismatch";
inline constexpr char kInvalidPeerId[] = "invalid peer identifier";
inline constexpr char kInvalidNetworkId[] = "invalid network identifier";
inline constexpr char kNetworkIdChecksum[] = "network identifier checksum mismatch";
inline constexpr char kSealFailed[] = "sealing failed";
inline constexpr char kUnsealFailed[] = "cannot open sealed data";
inline constexpr char kInvalidReadKey[] = "invalid read key";
inline constexpr char kDecryptFailed[] = "change decryption failed";

// Access list.
inline constexpr char kMalformedAclRecord[] = "malformed acl record";
inline constexpr char kAclRecordIdMismatch[] = "acl record id mismatch";
inline constexpr char kAclRecordSignature[] = "invalid acl record signature";
inline constexpr char kAclEmpty[] = "empty access list";
inline constexpr char kAclInvalidRoot[] = "invalid acl root";
inline constexpr char kAclBrokenChain[] = "acl record does not follow the head";
inline constexpr char kAclNotAllowed[] = "acl record author lacks permission";
inline constexpr char kAclMemberExists[] = "member already exists";
inline constexpr char kAclMemberNotFound[] = "member not found";
inline constexpr char kAclInvalidPermission[] = "invalid permission";
inline constexpr char kAclReadKeysMismatch[] = "acl read keys do not match the members";
inline constexpr char kAclRemovalNeedsRotation[] = "member removal requires a new read key";
inline constexpr char kAclCannotOpenReadKey[] = "cannot decrypt read key";
inline constexpr char kAclNoReadKey[] = "read key unavailable";
inline constexpr char kAclUnknownReadKey[] = "unknown read key";
inline constexpr char kAclOwnerNotFound[] = "owner not found";

// Raw changes.
inline constexpr char kMalformedChange[] = "malformed change";
inline constexpr char kChangeSignature[] = "invalid change signature";
inline constexpr char kChangeIdMismatch[] = "change id mismatch";
inline constexpr char kChangeNotMember[] = "change signer is not a member";
inline constexpr char kChangeCannotWrite[] = "change signer cannot write";
inline constexpr char kChangeOtherTree[] = "change belongs to another tree";
inline constexpr char kNotRootChange[] = "not a root change";
inline constexpr char kRootOtherAcl[] = "root change belongs to another access list";

// Storage and tree.
inline constexpr char kMissingChangePrefix[] = "missing change ";  // followed by the id
inline constexpr char kDeletionDisabled[] = "history deletion is disabled";
inline constexpr char kStorageNoRoot[] = "storage holds no root change";
inline constexpr char kStorageBrokenGraph[] = "stored change has a missing parent";
inline constexpr char kStorageUnknownHead[] = "stored head is not a stored change";
inline constexpr char kTreeNoHeads[] = "tree has no heads";

}  // namespace ow::objecttree::errors
