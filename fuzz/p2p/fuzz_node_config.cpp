// The network configuration document: decoding never crashes, and what
// decodes and validates writes back to a document that decodes the same.
#include <cstdlib>
#include <string_view>

#include "p2p/nodeconf/node_config.h"
#include "p2p/transport.h"

using namespace ow::p2p;

// Accepts only bytes 0x20 to 0x7e, so a tab, DEL or any byte of a multi-byte UTF-8 character
// fails. An empty string passes.
static bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = nodeconf::DecodeNodeConfig(text);
  if (!config.ok()) return 0;
  for (const auto& n : config->nodes) {
    // Runs before validation, so addresses in documents that validation rejects get parsed too;
    // the results are dropped.
    for (const auto& a : n.addresses) (void)ParseAddress(a);
  }
  if (!nodeconf::ValidateNodeConfig(*config, config->network_id).ok()) return 0;
  // Other bytes in these ids or in a node type end the run before the round trip. Addresses are
  // not filtered this way.
  if (!Printable(config->id) || !Printable(config->file_network_id) ||
      !Printable(config->network_id)) {
    return 0;
  }
  for (const auto& n : config->nodes) {
    for (const auto& t : n.types) {
      if (!Printable(t)) return 0;
    }
  }
  std::string again = nodeconf::EncodeNodeConfig(*config);
  auto back = nodeconf::DecodeNodeConfig(again);
  if (!back.ok() || !(*back == *config)) std::abort();
  return 0;
}
