// The plain messages with which the projection refuses a tree's content.
#pragma once

namespace ow::synccore {

namespace projection_errors {
inline constexpr char kUnsupportedChange[] = "unsupported change";
inline constexpr char kUnauthorizedIdentity[] = "unauthorized identity";
inline constexpr char kInvalidOperationModel[] = "invalid operation model";
inline constexpr char kBatchTooLarge[] = "batch too large";
inline constexpr char kOperationIDReused[] = "operation ID reused";
inline constexpr char kRecordKindImmutable[] = "record kind is immutable";
inline constexpr char kCyclicReplacement[] = "cyclic replacement";
inline constexpr char kInvalidReplacement[] = "invalid replacement";
inline constexpr char kInvalidReplacedVersion[] = "invalid replaced version";
}  // namespace projection_errors

}  // namespace ow::synccore
