// Merge of an arbitrary packet: JSON bytes -> Packet -> Merge on a copy of a
// fixture engine that already holds a few changes. Nothing may crash, and a
// merge that succeeds may only have added changes that verify against the
// workspace and whose operations the fold accepted: the copy's view must be
// current, and every stored change must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "json/bind.h"
#include "objecttree/testing_workspace.h"
#include "synccore/engine.h"
#include "tasks/schema.h"

namespace {

using ow::synccore::Engine;

struct Fixture {
  std::unique_ptr<ow::objecttree::testing::TestingWorkspace> ws;
  std::unique_ptr<Engine> engine;
};

Fixture& TheFixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    auto ws = ow::objecttree::testing::TestingWorkspace::Create();
    if (!ws.ok()) std::abort();
    fx->ws = std::make_unique<ow::objecttree::testing::TestingWorkspace>(std::move(*ws));
    auto m = fx->ws->Material(0);
    auto e = Engine::Open(ow::tasks::MakeConfig(), std::nullopt, m.user, m.key_bytes, m.acl, m.root,
                          m.members);
    if (!e.ok()) std::abort();
    fx->engine = std::move(*e);
    ow::synccore::Operation op;
    op.id = "00000000-0000-4000-8000-000000000001";
    op.record = "00000000-0000-4000-8000-0000000000aa";
    op.kind = "task";
    op.field = "title";
    op.value = "seed";
    if (!fx->engine->ApplyBatch({op}).ok()) std::abort();
    return fx;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = TheFixture();
  auto packet = ow::json::Decode<ow::synccore::Packet>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!packet.ok()) return 0;
  // Aim most inputs at the fixture's workspace so that they reach the checks.
  if (packet->root_id.empty()) packet->root_id = fx.engine->root_id();
  auto copy = fx.engine->Clone();
  if (!copy.ok()) std::abort();
  const size_t before = (*copy)->storage().changes.size();
  auto merged = (*copy)->Merge(*packet);
  if (merged.ok()) {
    // Accepted: the view is current and every stored change still verifies.
    if (!(*copy)->View().ok()) std::abort();
    if ((*copy)->storage().changes.size() < before) std::abort();
    if (!(*copy)->Operations().ok()) std::abort();
  }
  return 0;
}
