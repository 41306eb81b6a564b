// The decoder of change payloads: the canonical JSON list of operations the
// engine writes becomes the change's model, an immutable operation batch.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "synccore/model.h"

namespace ow::synccore {

// The decoded payload of one change: its list of operations. Immutable once
// made; the tree keeps it as the change's model and the cache shares it.
using OperationBatch = std::shared_ptr<const std::vector<Operation>>;

// The operations of a change payload (the canonical JSON list of operations),
// decoded with the lenient rules of json::Decode and with its results and
// errors; the canonical form the engine writes is read by a direct path.
Result<std::vector<Operation>> DecodeOperations(std::string_view text);

// The tree decoder for change payloads: the canonical JSON list of operations
// becomes an OperationBatch. Decoding errors of the JSON reader are returned.
Result<std::any> DecodeOperationBatch(std::span<const uint8_t> data);

}  // namespace ow::synccore
