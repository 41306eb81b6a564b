/*
 * Reads and writes a node's YAML options, parses the short text form of a node, and lays out the
 * directory of a new network. InitNetwork ties these together: it takes parsed NodeSpecs, gives
 * each node a key and an options file written by EncodeNodeOptions, and collects their entries in
 * one network configuration. The paths it writes are relative, and ParseNodeOptions later resolves
 * them against the base directory its caller passes.
 */
#include "node/node_options.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <chrono>
#include <set>

#include "objecttree/account_keys.h"
#include "p2p/key_file.h"
#include "p2p/nodeconf/node_config.h"
#include "platform/random.h"

namespace ow::node {
namespace {

namespace fs = std::filesystem;

// Thrown by the helpers and caught in ParseNodeOptions, so it does not leave this file.
struct Bad {
  std::string why;
};

// Accepts any YAML scalar and returns its text, so an unquoted 123 gives "123". A list, a mapping
// or a key with no value is refused.
std::string Scalar(const YAML::Node& n, const std::string& key) {
  if (!n.IsScalar()) throw Bad{"\"" + key + "\" must be a string"};
  return n.Scalar();
}

// Joins without normalizing: base "/etc/ow/node-1" and "../network.yaml" give
// "/etc/ow/node-1/../network.yaml".
fs::path Resolve(const fs::path& base, const std::string& p) {
  fs::path path(p);
  return path.is_absolute() ? path : base / path;
}

}  // namespace

Result<NodeOptions> ParseNodeOptions(std::string_view yaml, const fs::path& base) {
  try {
    // LoadAll is used so that a second document in the text is noticed and refused; Load would
    // read just the first.
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(yaml));
    if (docs.size() != 1 || !docs[0].IsMap()) throw Bad{"expected one mapping"};
    NodeOptions o;
    std::set<std::string> seen;
    for (const auto& kv : docs[0]) {
      // A key that is not a scalar is treated as empty text, which matches no known name and ends
      // in the unknown-key error.
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
      if (!seen.insert(key).second) throw Bad{"repeated key \"" + key + "\""};
      if (key == "keyFile") {
        o.key_file = Resolve(base, Scalar(kv.second, key));
      } else if (key == "dataDir") {
        o.data_dir = Resolve(base, Scalar(kv.second, key));
      } else if (key == "network") {
        o.network = Resolve(base, Scalar(kv.second, key));
      } else if (key == "listen") {
        if (!kv.second.IsSequence()) throw Bad{"\"listen\" must be a list of addresses"};
        for (const YAML::Node& a : kv.second) {
          Result<p2p::Address> address = p2p::ParseAddress(Scalar(a, "listen"));
          if (!address.ok()) throw Bad{address.error().message()};
          o.listen.push_back(*address);
        }
      } else {
        throw Bad{"unknown key \"" + key + "\""};
      }
    }
    // "listen" is left out of this check: without it the list stays empty and the options are
    // still valid.
    if (o.key_file.empty() || o.data_dir.empty() || o.network.empty()) {
      throw Bad{"\"keyFile\", \"dataDir\" and \"network\" are required"};
    }
    return o;
  } catch (const Bad& b) {
    return Error::Plain("invalid node configuration: " + b.why);
  } catch (const YAML::Exception& e) {
    return Error::Plain("invalid node configuration: " + e.msg);
  }
}

// The key names must match those ParseNodeOptions accepts, since it refuses unknown ones. Paths
// are written just as they stand in the options, relative or absolute.
std::string EncodeNodeOptions(const NodeOptions& o) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "keyFile" << YAML::Value << o.key_file.string();
  out << YAML::Key << "dataDir" << YAML::Value << o.data_dir.string();
  out << YAML::Key << "network" << YAML::Value << o.network.string();
  out << YAML::Key << "listen" << YAML::Value << YAML::BeginSeq;
  for (const p2p::Address& a : o.listen) out << a.ToString();
  out << YAML::EndSeq << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

Result<NodeSpec> ParseNodeSpec(std::string_view text) {
  // Splits at the last '@', so "tree,consensus@alpha:4000" gives the roles "tree" and "consensus",
  // host "alpha" and port 4000. Role names are not checked against a known set here.
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0) {
    return Error::Plain("invalid node: expected <roles>@<host>:<port>");
  }
  NodeSpec node;
  std::string_view roles = text.substr(0, at);
  while (!roles.empty()) {
    const size_t comma = roles.find(',');
    // Without a comma the length is npos, and substr then takes all that is left as the last role.
    std::string_view role = roles.substr(0, comma);
    if (role.empty()) return Error::Plain("invalid node: empty role");
    node.roles.emplace_back(role);
    roles = comma == std::string_view::npos ? std::string_view() : roles.substr(comma + 1);
  }
  Result<p2p::Address> address = p2p::ParseAddress(text.substr(at + 1));
  if (!address.ok()) return Error::Plain("invalid node", std::move(address).error());
  // Only host and port are kept, because InitNetwork sets the schemes itself.
  node.host = address->host;
  node.port = address->port;
  return node;
}

Result<fs::path> InitNetwork(platform::Files& files, const fs::path& dir,
                             const std::vector<NodeSpec>& nodes) {
  const fs::path network_file = dir / "network.yaml";
  OW_ASSIGN_OR_RETURN(std::optional<platform::FileInfo> existing, files.Stat(network_file));
  // The network file is written last, so its presence marks a finished network: a run that failed
  // earlier leaves none and is not mistaken for one.
  if (existing) return Error::Plain("a network already exists in this directory");
  OW_RETURN_IF_ERROR(platform::MakeDirs(files, dir, 0700));

  const objecttree::PrivKey network_key = objecttree::PrivKey::Generate();
  OW_RETURN_IF_ERROR(p2p::WriteKeyFile(files, dir / "network.key", network_key));

  p2p::nodeconf::NodeConfig config;
  config.id = platform::RandomHex(platform::SystemRandom(), 12);
  // The network id is derived from the public half of the key just saved, so network.key and
  // network.yaml belong together.
  config.network_id = objecttree::NetworkIdFromKey(network_key.GetPublic());
  config.creation_time =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  config.epoch = 1;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Directories count from 1: nodes[0] goes to "node-1".
    const fs::path node_dir = dir / ("node-" + std::to_string(i + 1));
    const objecttree::PrivKey key = objecttree::PrivKey::Generate();
    OW_RETURN_IF_ERROR(p2p::WriteKeyFile(files, node_dir / "node.key", key));
    NodeOptions options;
    // Relative to the directory of node.yaml, so the whole tree can be moved: for node-1, "data"
    // is "node-1/data" and "../network.yaml" is the file all nodes share.
    options.key_file = "node.key";
    options.data_dir = "data";
    options.network = "../network.yaml";
    // Both schemes get the same host and port; QUIC runs over UDP, whose ports are separate from
    // those of TCP.
    for (auto scheme : {p2p::Address::Scheme::kYamux, p2p::Address::Scheme::kQuic}) {
      options.listen.push_back({scheme, nodes[i].host, nodes[i].port});
    }
    OW_RETURN_IF_ERROR(
        platform::WriteAtomic(files, node_dir / "node.yaml", EncodeNodeOptions(options)));
    p2p::nodeconf::NodeEntry entry;
    entry.peer_id = objecttree::PeerIdFromKey(key.GetPublic());
    // Taken from the listen list itself, so the addresses other nodes dial are the ones this node
    // opens.
    for (const p2p::Address& a : options.listen) entry.addresses.push_back(a.ToString());
    entry.types = nodes[i].roles;
    config.nodes.push_back(std::move(entry));
  }
  // Checked before the network file is written, so a configuration that does not validate leaves
  // no network.yaml, though the keys and node files are already on disk.
  OW_RETURN_IF_ERROR(p2p::nodeconf::ValidateNodeConfig(config, config.network_id));
  OW_RETURN_IF_ERROR(
      platform::WriteAtomic(files, network_file, p2p::nodeconf::EncodeNodeConfig(config)));
  return network_file;
}

}  // namespace ow::node
