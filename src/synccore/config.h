// Config: what the embedding program tells the sync core about its data
// model, and the generic checks every operation passes before the schema hook.
//
// The helper program builds one with tasks::MakeConfig(). A Config is a plain
// value; its methods are const and safe to call from any thread as long as
// the hooks are.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "synccore/model.h"

namespace ow::synccore {

struct Config {
  // Names the data model. Every change the core writes carries it as its data
  // type; a workspace's root change carries it as its change type.
  std::string namespace_name;
  // The platform names a Source may name, matched exactly.
  std::vector<std::string> platforms;
  // Required: the schema's check of one operation.
  std::function<Result<void>(const Operation&)> validate_operation;
  // Optional: the schema's check of a whole projected view.
  std::function<Result<void>(const View&)> validate_records;

  // Ok when the namespace holds a non-space character and the operation hook
  // is set; otherwise "invalid_config" without cause.
  Result<void> Validate() const;

  // The generic checks, in this order, then the schema hook; the first failure
  // is returned:
  //   1. id and record 16 to 128 bytes, at most 1000 replaces: "invalid_operation"
  //   2. value at most 128000 bytes of valid UTF-8: "invalid_value"
  //   3. a present source: platform one of `platforms`, id 16 to 128 bytes,
  //      name not blank, valid UTF-8, at most 64 code points, no control
  //      character (U+0000-U+001F, U+007F-U+009F): "invalid_source"
  //   4. validate_operation(op), returned unchanged ("invalid_config" when the
  //      hook is unset, so that nothing passes unchecked).
  Result<void> ValidateOperation(const Operation& op) const;

  // validate_records(view) when set, otherwise success.
  Result<void> ValidateRecords(const View& view) const;
};

// Limits of the generic checks.
inline constexpr size_t kMinIDBytes = 16;
inline constexpr size_t kMaxIDBytes = 128;
inline constexpr size_t kMaxReplaces = 1000;
inline constexpr size_t kMaxValueBytes = 128000;
inline constexpr size_t kMaxSourceNameCodePoints = 64;

// True when `text` is empty or holds only white space as Unicode defines it
// (the ASCII spaces, U+0085, U+00A0 and the space separators). Bytes that are
// not valid UTF-8 count as non-space.
bool IsBlank(std::string_view text);

}  // namespace ow::synccore
