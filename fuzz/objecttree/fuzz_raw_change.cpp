// Decode-and-verify of arbitrary bytes against a fixed workspace root: must
// never crash, and must never accept anything but the few changes that were
// really signed by a member (only reachable by replaying those bytes).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "objecttree/raw_change.h"
#include "objecttree/testing_workspace.h"

namespace {

struct Fixture {
  std::unique_ptr<ow::objecttree::testing::TestingWorkspace> ws;
  std::shared_ptr<ow::objecttree::AclList> acl;
  std::set<std::string> genuine;  // ids of changes the fixture signed itself
  std::vector<uint8_t> sample;    // a genuine change, for mutation
};

Fixture& Get() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    auto ws = ow::objecttree::testing::TestingWorkspace::Create();
    if (!ws.ok()) std::abort();
    fx->ws = std::make_unique<ow::objecttree::testing::TestingWorkspace>(std::move(*ws));
    auto acl = fx->ws->AclFor(fx->ws->member_keys()[0]);
    if (!acl.ok()) std::abort();
    fx->acl = *acl;
    fx->genuine.insert(fx->ws->root().id);
    std::vector<uint8_t> data = {'[', ']'};
    ow::objecttree::ContentArgs args{data,
                                     fx->ws->member_keys()[1],
                                     false,
                                     false,
                                     true,
                                     1,
                                     ow::objecttree::testing::kTaskNamespace};
    auto c = ow::objecttree::BuildChange(args, fx->ws->root().id, {fx->ws->root().id}, *fx->acl);
    if (!c.ok()) std::abort();
    fx->genuine.insert(c->id);
    fx->sample = c->raw_change;
    return fx;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Get();
  ow::objecttree::RawChangeWithId raw;
  if (size > 0 && data[0] == 'M') {
    // Mutate a genuine change: the rest of the input is XORed over it, so the
    // fuzzer reaches the checks behind a well-formed envelope.
    raw.raw_change = f.sample;
    for (size_t i = 1; i < size; ++i) raw.raw_change[(i - 1) % f.sample.size()] ^= data[i];
  } else {
    raw.raw_change.assign(data, data + size);
  }
  auto change = ow::objecttree::DecodeAndVerify(raw, f.ws->root().id, *f.acl);
  if (change.ok() && !f.genuine.count(change->id)) {
    // Garbage was accepted: a forged signature or a broken check.
    std::abort();
  }
  auto root = ow::objecttree::DecodeRoot(raw);
  if (root.ok() && !f.genuine.count(root->id)) std::abort();
  return 0;
}
