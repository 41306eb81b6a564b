// The fuzz seeds, replayed as ordinary tests: each is what its decoder
// accepts (the configuration seeds include a refused two-document file).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "p2p/nodeconf/node_config.h"
#include "p2p/space/head_sync.h"
#include "p2p/space/header.h"
#include "p2p/space/kv_store.h"
#include "p2p/space/object_sync.h"

namespace ow::p2p::space {
namespace {

namespace fs = std::filesystem;

// Returns (file name, content) pairs for one seed directory, read in binary so no byte is altered.
// The iterator's order is unspecified, so callers pick special cases by name and print it on
// failure.
std::vector<std::pair<std::string, std::string>> Seeds(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::directory_iterator(fs::path(OW_P2P_CORPUS) / name)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.emplace_back(entry.path().filename().string(), ss.str());
  }
  return out;
}

// The span borrows the string's storage, so s must outlive it and stay unchanged.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(CorpusTest, SeedsDecode) {
  for (const auto& [name, bytes] : Seeds("head_sync")) {
    EXPECT_TRUE(DecodeHeadSync(Bytes(bytes)).ok()) << name;
  }
  for (const auto& [name, bytes] : Seeds("object_sync")) {
    EXPECT_TRUE(DecodeObjectSync(Bytes(bytes)).ok()) << name;
  }
  for (const auto& [name, bytes] : Seeds("node_config")) {
    auto c = nodeconf::DecodeNodeConfig(bytes);
    EXPECT_EQ(c.ok(), name != "two_documents.yaml") << name;
  }
  for (const auto& [name, bytes] : Seeds("receipt")) {
    // Receipt seeds are told apart by file name, and other names in that directory are read but
    // not decoded here.
    if (name == "header") {
      // The seed holds just the raw bytes. Deriving the id from them satisfies the id check, so
      // the outcome rests on parsing and the signature.
      RawSpaceHeaderWithId h{{bytes.begin(), bytes.end()}, ""};
      h.id = SpaceIdOf(h.raw);
      EXPECT_TRUE(VerifySpaceHeader(h).ok()) << name;
    } else if (name == "kv_entry") {
      EXPECT_TRUE(DecodeKvEntry(Bytes(bytes), std::string(64, 'a')).ok()) << name;
    }
  }
}

}  // namespace
}  // namespace ow::p2p::space
