// Shared helpers of the projection-cache and engine tests: short operation
// builders and a config that accepts every operation. Tests only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "objecttree/testing_workspace.h"
#include "synccore/config.h"
#include "synccore/model.h"
#include "tasks/schema.h"

namespace ow::synccore::test {

inline objecttree::testing::WorkspaceOptions Options(int members) {
  objecttree::testing::WorkspaceOptions o;
  o.members = members;
  return o;
}

// An identifier of 16 bytes or more that keeps the ordering of `s`.
inline std::string Id(std::string s) {
  if (s.size() < 16) s.resize(16, '0');
  return s;
}

inline Operation Op(std::string id, std::string record, std::string field, std::string value,
                    std::optional<std::vector<std::string>> replaces = std::nullopt,
                    std::string kind = "task") {
  Operation op;
  op.id = Id(std::move(id));
  op.record = Id(std::move(record));
  op.kind = std::move(kind);
  op.field = std::move(field);
  op.value = std::move(value);
  if (replaces) {
    op.replaces.emplace();
    for (auto& r : *replaces) op.replaces->push_back(Id(r));
  }
  return op;
}

// Accepts every operation: the generic checks alone.
inline Config OpenConfig() {
  Config c;
  c.namespace_name = tasks::kNamespace;
  c.platforms = {"linux"};
  c.validate_operation = [](const Operation&) -> Result<void> { return Ok(); };
  return c;
}

}  // namespace ow::synccore::test
