/*
 * Puts a workspace's space and tree changes on the sync nodes and reads changes back. Each
 * operation builds its own NetworkDialer for the given owner, asks the node configuration which
 * peers to use, and closes the dialer before it returns a result obtained from them. Open fills in
 * the configuration, key and node view once, and the operations only read them, so calls share no
 * changing state here. Register has to succeed for a space before its tree nodes can be expected
 * to serve Fetch or take Upload. Changes travel as full sync responses cut to size by Pieces.
 */
#include "server/network.h"

#include <set>

#include "objecttree/account_keys.h"
#include "p2p/key_file.h"
#include "p2p/rpc_client.h"
#include "p2p/space/consensus_log.h"
#include "p2p/space/object_sync.h"
#include "p2p/space/space_push.h"
#include "p2p/space/space_rpc.h"
#include "platform/files.h"
#include "server/network_dialer.h"

namespace ow::server {
namespace {

namespace nc = p2p::nodeconf;
namespace sp = p2p::space;

bool EndsWith(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// Adds the records of `acl` the space's log lacks, in order.
Result<void> ExtendLog(const Context& ctx, sp::ConsensusClient& consensus,
                       const std::string& space_id,
                       const std::vector<objecttree::RawAclRecordWithId>& acl) {
  OW_ASSIGN_OR_RETURN(auto logged, consensus.GetRecords(ctx, space_id));
  std::set<std::string> have;
  // Comparing by id makes a repeated run harmless: with a log of A, B and a list of A, B, C only C
  // is sent. A failure stops the loop, since later records build on earlier ones; those already
  // added stay and are skipped next time.
  for (const auto& r : logged) have.insert(r.id);
  for (const auto& r : acl) {
    if (have.count(r.id)) continue;
    OW_RETURN_IF_ERROR(consensus.AddRecord(ctx, space_id, r));
  }
  return Ok();
}

// `changes` as pieces of a full sync response (what a tree node sends a
// peer that lacks them), in order, each at most kUploadBudget bytes.
std::vector<sp::ObjectSyncMessage> Pieces(const std::string& space_id, const std::string& tree_id,
                                          const std::vector<objecttree::RawChangeWithId>& changes,
                                          const std::vector<std::string>& heads) {
  std::vector<sp::ObjectSyncMessage> pieces;
  sp::ObjectSyncMessage piece;
  piece.kind = sp::ObjectSyncMessage::Kind::kFullSyncResponse;
  piece.space_id = space_id;
  piece.tree_id = tree_id;
  piece.heads = heads;
  size_t bytes = 0;
  for (const objecttree::RawChangeWithId& c : changes) {
    size_t n = c.raw_change.size() + c.id.size() + 16;
    // With changes counting 1,500,000 bytes each, two share a piece (3,000,000), and the third
    // would make 4,500,000, above the 3,145,728 budget, so it starts a new one. The test for a
    // non-empty piece keeps a change that exceeds the budget by itself from producing an empty
    // piece; it travels alone.
    if (!piece.changes.empty() && bytes + n > kUploadBudget) {
      // Copied, not moved: the kind, ids and heads in `piece` are needed again for the next one,
      // so only the changes are cleared. Each piece therefore names the same final heads.
      pieces.push_back(piece);
      piece.changes.clear();
      bytes = 0;
    }
    bytes += n;
    piece.changes.push_back(c);
  }
  // Holds what is left after the last cut. With no changes at all this would be one piece with
  // heads only, but both callers turn an empty list away first.
  pieces.push_back(std::move(piece));
  return pieces;
}

}  // namespace

Result<std::unique_ptr<Network>> Network::Open(const std::filesystem::path& config_path,
                                               const std::filesystem::path& peer_key_path) {
  platform::Files& files = platform::PosixFiles();
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Network> n(new Network());
  Result<std::string> text = files.ReadFile(config_path);
  if (!text.ok()) {
    return Error::Plain("cannot read the network configuration", std::move(text).error());
  }
  // The bytes are kept as read and decoded from this copy, so config_bytes() returns the document
  // itself and not a re-encoding.
  n->config_bytes_ = std::move(*text);
  OW_ASSIGN_OR_RETURN(n->config_, nc::DecodeNodeConfig(n->config_bytes_));
  OW_RETURN_IF_ERROR(nc::ValidateNodeConfig(n->config_, n->config_.network_id));
  if (n->config_.network_id.empty()) return Error::Plain("the network configuration has no id");
  Result<objecttree::PrivKey> key = p2p::LoadOrCreateKeyFile(files, peer_key_path);
  if (!key.ok()) return Error::Plain("cannot load the peer key", std::move(key).error());
  n->peer_key_ = std::move(*key);
  n->nodes_ = std::make_unique<nc::Nodes>(n->config_);
  return n;
}

std::string Network::peer_id() const { return objecttree::PeerIdFromKey(peer_key_.GetPublic()); }

// Works in three stages, each needing the one before: a coordinator's receipt, the consensus log
// created with that receipt, then the push to the tree nodes. One coordinator and one consensus
// node are enough, so a failing one is passed over; the tree nodes must all accept. There is no
// rollback: after an error the finished stages stay, and a repeated call builds on them.
Result<void> Network::Register(const Context& ctx, const objecttree::PrivKey& owner,
                               const sp::RawSpaceHeaderWithId& header,
                               const std::vector<objecttree::RawAclRecordWithId>& acl,
                               const std::vector<objecttree::RawChangeWithId>& changes,
                               const std::vector<std::string>& heads) {
  // The code below takes acl[0] as the log's first record and the first change's id as the tree
  // id, so neither list may be empty.
  if (acl.empty() || changes.empty()) return Error::Plain("a space needs its access list and root");
  NetworkDialer dialer(peer_key_, owner);
  // The stages sit in a lambda so that their many early returns all pass through the one
  // dialer.Close() below.
  auto run = [&]() -> Result<void> {
    // A receipt from the first coordinator that answers, and the space's log.
    std::vector<uint8_t> receipt;
    // Returned as it stands if no peer has the role. Each coordinator that fails replaces it, so
    // the caller sees the latest failure.
    Error last = Error::Plain("the network has no coordinator");
    for (const std::string& peer : nodes_->PeersWithRole("coordinator")) {
      auto rpc = dialer.Rpc(ctx, *nodes_, peer);
      if (!rpc.ok()) {
        last = std::move(rpc).error();
        continue;
      }
      auto signed_receipt = sp::CoordinatorClient(**rpc).SignSpace(ctx, header);
      if (!signed_receipt.ok()) {
        last = Error::Plain("the coordinator refused the space", std::move(signed_receipt).error());
        continue;
      }
      receipt = std::move(*signed_receipt);
      break;
    }
    if (receipt.empty()) return last;
    bool logged = false;
    for (const std::string& peer : nodes_->PeersWithRole("consensus")) {
      auto rpc = dialer.Rpc(ctx, *nodes_, peer);
      if (!rpc.ok()) {
        last = std::move(rpc).error();
        continue;
      }
      sp::ConsensusClient consensus(**rpc);
      Result<void> created = consensus.CreateLog(ctx, header.id, acl[0], receipt);
      // An existing log counts as success, which is what lets a space be registered again. The
      // message is matched by its tail, so text put in front of it does no harm.
      if (!created.ok() && !EndsWith(created.error().message(), sp::kLogExists)) {
        last = Error::Plain("the consensus node refused the log", std::move(created).error());
        continue;
      }
      // The rest of the list goes through the log too: tree nodes follow
      // the log, and a record added later must extend what it holds.
      Result<void> extended = ExtendLog(ctx, consensus, header.id, acl);
      if (!extended.ok()) {
        last =
            Error::Plain("the consensus node refused the access list", std::move(extended).error());
        continue;
      }
      logged = true;
      break;
    }
    if (!logged) return last;

    std::vector<sp::ObjectSyncMessage> pieces =
        Pieces(header.id, changes.front().id, changes, heads);
    for (const std::string& peer : nodes_->ResponsibleTreeNodes(header.id)) {
      OW_ASSIGN_OR_RETURN(auto rpc, dialer.Rpc(ctx, *nodes_, peer));
      // The space goes first, then the tree's pieces in order, because the tree belongs to the
      // space and later changes have parents in earlier pieces.
      Result<void> pushed = sp::PushSpace(ctx, *rpc, header, acl, receipt);
      if (!pushed.ok()) {
        return Error::Plain("tree node " + peer + " refused the space", std::move(pushed).error());
      }
      sp::SpaceSyncClient client(*rpc);
      for (const sp::ObjectSyncMessage& m : pieces) {
        Result<void> sent = client.ObjectSync(ctx, m);
        if (!sent.ok()) {
          return Error::Plain("tree node " + peer + " refused the tree", std::move(sent).error());
        }
      }
    }
    return Ok();
  };
  Result<void> r = run();
  dialer.Close();
  return r;
}

// Asks the responsible nodes one after another and stops at the first that answers. Its answer is
// final even when it holds no changes; the other nodes are not asked whether they have more. An
// error means that none answered, and carries the last failure.
Result<std::vector<objecttree::RawChangeWithId>> Network::Fetch(
    const Context& ctx, const objecttree::PrivKey& owner, const std::string& space_id,
    const std::string& tree_id, const std::vector<std::string>& heads) {
  NetworkDialer dialer(peer_key_, owner);
  Error last = Error::Plain("the space has no responsible tree node");
  for (const std::string& peer : nodes_->ResponsibleTreeNodes(space_id)) {
    auto rpc = dialer.Rpc(ctx, *nodes_, peer);
    if (!rpc.ok()) {
      last = std::move(rpc).error();
      continue;
    }
    auto answers = sp::RequestTree(ctx, **rpc, space_id, tree_id, heads);
    if (!answers.ok()) {
      last = std::move(answers).error();
      continue;
    }
    std::vector<objecttree::RawChangeWithId> out;
    // An answer may come as several messages. Joining them in the order received keeps parents
    // before children.
    for (sp::ObjectSyncMessage& m : *answers) {
      for (auto& c : m.changes) out.push_back(std::move(c));
    }
    dialer.Close();
    return out;
  }
  dialer.Close();
  return last;
}

// Goes on to the next node after a failure, unlike Register. The result is the latest error, and a
// later success does not clear it: if the second of three nodes fails, the first and third still
// have the changes and the caller gets the second's error. So an error does not mean that nothing
// was uploaded.
Result<void> Network::Upload(const Context& ctx, const objecttree::PrivKey& owner,
                             const std::string& space_id, const std::string& tree_id,
                             const std::vector<objecttree::RawChangeWithId>& changes,
                             const std::vector<std::string>& heads) {
  if (changes.empty()) return Ok();
  NetworkDialer dialer(peer_key_, owner);
  std::vector<sp::ObjectSyncMessage> pieces = Pieces(space_id, tree_id, changes, heads);
  Result<void> r = Ok();
  for (const std::string& peer : nodes_->ResponsibleTreeNodes(space_id)) {
    auto rpc = dialer.Rpc(ctx, *nodes_, peer);
    if (!rpc.ok()) {
      r = std::move(rpc).error();
      continue;
    }
    sp::SpaceSyncClient client(**rpc);
    for (const sp::ObjectSyncMessage& m : pieces) {
      Result<void> sent = client.ObjectSync(ctx, m);
      if (!sent.ok()) {
        r = Error::Plain("tree node " + peer + " refused the changes", std::move(sent).error());
        // The remaining pieces may build on the refused one, so this node gets no more of them.
        break;
      }
    }
  }
  dialer.Close();
  return r;
}

}  // namespace ow::server
