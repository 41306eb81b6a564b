/*
 * Runs the replacement walk over a 100,000-operation chain, with look-ups served from a map of the
 * batch, after a small fold through the cache checks that three writes to one field stay three
 * versions.
 */
#include "synccore/replacement_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "synccore/engine_test_support.h"
#include "synccore/projection_cache.h"
#include "testing/matchers.h"

namespace ow::synccore {
namespace {

using ow::testing::IsOk;
using test::Id;
using test::Op;

TEST(ProjectionCacheLongChain, DeepReplacementChainDoesNotExhaustTheStack) {
  // 100,000 operations each replacing the one before, folded at once: the
  // replacement walk is iterative.
  ProjectionCache cache;
  std::vector<Operation> ops;
  for (int i = 0; i < 3; ++i) ops.push_back(Op("x" + std::to_string(i), "r1", "title", "t"));
  std::vector<std::string> authors(ops.size(), "a");
  auto p = cache.Project(ops, authors, "u");
  EXPECT_EQ(p.view.records[0].fields.at("title").size(), 3u);

  std::vector<const Operation*> chain;
  std::vector<Operation> storage;
  storage.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    Operation op = Op("c" + std::to_string(100000 + i), "r1", "title", "t");
    // The first operation, "c100000", replaces nothing; "c100001" names "c100000", and so on up to
    // "c199999".
    if (i > 0) op.replaces = std::vector<SharedText>{storage.back().id};
    storage.push_back(std::move(op));
  }
  // The keys view the id text held by storage, so storage must stay unchanged while the index is
  // in use.
  std::unordered_map<std::string_view, ptrdiff_t> index;
  for (size_t i = 0; i < storage.size(); ++i) {
    index.emplace(storage[i].id, static_cast<ptrdiff_t>(i));
    chain.push_back(&storage[i]);
  }
  // An id missing from the index gives -1, which sends the walk to the second look-up; that one
  // knows no operation, so a single unresolved link would fail the check.
  EXPECT_THAT(internal::CheckReplacements(
                  chain,
                  [&](std::string_view id) {
                    auto it = index.find(id);
                    return it == index.end() ? ptrdiff_t{-1} : it->second;
                  },
                  [](std::string_view) -> const Operation* { return nullptr; }),
              IsOk());
}

}  // namespace
}  // namespace ow::synccore
