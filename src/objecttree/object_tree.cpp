#include "objecttree/object_tree.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <queue>
#include <set>

#include "base/parallel.h"
#include "objecttree/errors.h"
#include "objecttree/lexid.h"

namespace ow::objecttree {

namespace {

// A slice of stored changes verified together on open: enough to keep every
// core busy, small enough that the copied bytes stay a few megabytes.
constexpr size_t kVerifySliceChanges = 64;
constexpr size_t kVerifySliceBytes = 8 << 20;
// The least data worth decoding on several threads.
constexpr size_t kDecodeAheadBytes = 256 << 10;

}  // namespace

struct ObjectTree::Node {
  Change change;
  bool decoded = false;
};

ObjectTree::~ObjectTree() = default;

Result<std::unique_ptr<ObjectTree>> ObjectTree::Build(std::shared_ptr<TreeStorage> storage,
                                                      std::shared_ptr<AclList> acl,
                                                      uint64_t verified_through) {
  if (!storage || !acl) return Error::Plain(errors::kStorageNoRoot);
  std::unique_ptr<ObjectTree> tree(new ObjectTree());
  tree->storage_ = std::move(storage);
  tree->acl_ = std::move(acl);
  tree->verified_through_ = verified_through;
  OW_RETURN_IF_ERROR(tree->Load());
  return tree;
}

Result<void> ObjectTree::Load() {
  auto stored_root = storage_->Root();
  if (!stored_root.ok()) return Error::Plain(errors::kStorageNoRoot, stored_root.error());
  RawChangeWithId header{stored_root->raw_change, stored_root->id};
  OW_ASSIGN_OR_RETURN(RootInfo info, DecodeRoot(header));
  if (info.acl_id != acl_->Id()) return Error::Plain(errors::kRootOtherAcl);

  std::unordered_map<std::string, std::unique_ptr<Node>> nodes;
  std::string last_order = stored_root->order_id;
  OW_ASSIGN_OR_RETURN(Change root_change,
                      DecodeAndVerify(header, info.id, *acl_, MembershipCheck::kAtAclHead));
  auto root_node = std::make_unique<Node>();
  root_node->change = std::move(root_change);
  nodes.emplace(info.id, std::move(root_node));

  // Stored changes were verified when they arrived; their signers are
  // checked against the access list as it stood when they were written, so
  // that a later removal does not make the history unreadable.
  auto verify = [&](std::span<const uint8_t> raw, std::string_view id, uint64_t add_seq) {
    const SignatureCheck signature = add_seq > 0 && add_seq <= verified_through_
                                         ? SignatureCheck::kVerifiedBefore
                                         : SignatureCheck::kVerify;
    return DecodeAndVerify(raw, id, info.id, *acl_, MembershipCheck::kAtAclHead, signature);
  };
  auto keep = [&](std::string id, Change c) {
    auto node = std::make_unique<Node>();
    node->change = std::move(c);
    nodes.emplace(std::move(id), std::move(node));
  };
  if (ParallelWorkers() == 1) {
    OW_RETURN_IF_ERROR(storage_->VisitBySeq([&](const StoredChange& sc) -> Result<bool> {
      if (sc.id == info.id) return true;
      OW_ASSIGN_OR_RETURN(Change c, verify(sc.raw_change, sc.id, sc.add_seq));
      keep(sc.id, std::move(c));
      if (sc.order_id > last_order) last_order = sc.order_id;
      return true;
    }));
  } else {
    // Each change verifies on its own (signature, content id, decryption),
    // so slices of the add order verify on every core. A slice holds copies
    // of its changes' bytes: a visited change is only valid during its visit.
    // The first failure in add order is the one returned, as when verifying
    // one by one.
    struct Pending {
      std::string id;
      std::vector<uint8_t> raw;
      uint64_t add_seq;
      std::optional<Result<Change>> verified;
    };
    std::vector<Pending> slice;
    size_t slice_bytes = 0;
    auto flush = [&]() -> Result<void> {
      ParallelFor(slice.size(), [&](size_t i) {
        slice[i].verified.emplace(verify(slice[i].raw, slice[i].id, slice[i].add_seq));
        std::vector<uint8_t>().swap(slice[i].raw);
      });
      for (Pending& p : slice) {
        if (!p.verified->ok()) return std::move(*p.verified).error();
        keep(std::move(p.id), std::move(*p.verified).value());
      }
      slice.clear();
      slice_bytes = 0;
      return Ok();
    };
    OW_RETURN_IF_ERROR(storage_->VisitBySeq([&](const StoredChange& sc) -> Result<bool> {
      if (sc.id == info.id) return true;
      slice.push_back({sc.id, sc.raw_change, sc.add_seq, std::nullopt});
      slice_bytes += sc.raw_change.size();
      if (sc.order_id > last_order) last_order = sc.order_id;
      if (slice.size() >= kVerifySliceChanges || slice_bytes >= kVerifySliceBytes) {
        OW_RETURN_IF_ERROR(flush());
      }
      return true;
    }));
    OW_RETURN_IF_ERROR(flush());
  }

  std::set<std::string> parents;
  for (const auto& [id, node] : nodes) {
    for (const auto& p : node->change.previous_ids) {
      if (!nodes.count(p)) return Error::Plain(errors::kStorageBrokenGraph);
      parents.insert(p);
    }
  }
  std::vector<std::string> heads;
  for (const auto& [id, node] : nodes) {
    if (!parents.count(id)) heads.push_back(id);
  }
  std::sort(heads.begin(), heads.end());
  for (const auto& h : storage_->Heads()) {
    if (!nodes.count(h)) return Error::Plain(errors::kStorageUnknownHead);
  }

  root_id_ = info.id;
  root_info_ = std::move(info);
  header_ = std::move(header);
  changes_ = std::move(nodes);
  heads_ = std::move(heads);
  last_order_id_ = std::move(last_order);
  order_.clear();
  position_.clear();
  return Ok();
}

RawChangeWithId ObjectTree::Header() const { return header_; }

bool ObjectTree::HasChanges(const std::vector<std::string>& ids) const {
  for (const auto& id : ids) {
    if (!changes_.count(id)) return false;
  }
  return true;
}

Result<Change> ObjectTree::GetChange(std::string_view id) const {
  auto it = changes_.find(std::string(id));
  if (it == changes_.end()) {
    return Error::Plain(std::string(errors::kMissingChangePrefix) + std::string(id));
  }
  return it->second->change;
}

const Change* ObjectTree::FindChange(std::string_view id) const {
  auto it = changes_.find(std::string(id));
  return it == changes_.end() ? nullptr : &it->second->change;
}

const std::vector<ObjectTree::Node*>& ObjectTree::Order() {
  if (!order_.empty()) return order_;
  // Kahn's algorithm; among ready changes the smallest id goes first.
  std::unordered_map<std::string, std::vector<Node*>> children;
  std::unordered_map<const Node*, size_t> waiting;
  for (const auto& [id, node] : changes_) {
    waiting[node.get()] = node->change.previous_ids.size();
    for (const auto& p : node->change.previous_ids) children[p].push_back(node.get());
  }
  auto later = [](const Node* a, const Node* b) { return a->change.id > b->change.id; };
  std::priority_queue<Node*, std::vector<Node*>, decltype(later)> ready(later);
  for (const auto& [node, count] : waiting) {
    if (count == 0) ready.push(const_cast<Node*>(node));
  }
  order_.reserve(changes_.size());
  while (!ready.empty()) {
    Node* n = ready.top();
    ready.pop();
    position_[n->change.id] = order_.size();
    order_.push_back(n);
    auto it = children.find(n->change.id);
    if (it == children.end()) continue;
    for (Node* child : it->second) {
      if (--waiting[child] == 0) ready.push(child);
    }
  }
  return order_;
}

Result<void> ObjectTree::DecodeNode(Node& n, const ChangeDecoder& decoder) {
  if (decoder && !n.decoded && !n.change.is_root) {
    OW_ASSIGN_OR_RETURN(n.change.model, decoder(n.change.data));
    n.decoded = true;
    // The model stands for the data from now on.
    std::vector<uint8_t>().swap(n.change.data);
  }
  return Ok();
}

Result<const std::any*> ObjectTree::Decode(std::string_view id, const ChangeDecoder& decoder) {
  auto it = changes_.find(std::string(id));
  if (it == changes_.end()) {
    return Error::Plain(std::string(errors::kMissingChangePrefix) + std::string(id));
  }
  Node& n = *it->second;
  if (n.change.is_root) return static_cast<const std::any*>(nullptr);
  OW_RETURN_IF_ERROR(DecodeNode(n, decoder));
  return &n.change.model;
}

void ObjectTree::DecodeAhead(std::span<const std::string> ids, const ChangeDecoder& decoder) {
  if (!decoder || ParallelWorkers() == 1) return;
  std::vector<Node*> pending;
  for (const std::string& id : ids) {
    auto it = changes_.find(id);
    if (it == changes_.end()) continue;
    Node* n = it->second.get();
    if (!n->decoded && !n->change.is_root) pending.push_back(n);
  }
  // A node named twice must be decoded by one thread only.
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  size_t bytes = 0;
  for (const Node* n : pending) bytes += n->change.data.size();
  // Below this much data, starting threads costs more than it saves.
  if (pending.size() < 2 || bytes < kDecodeAheadBytes) return;
  // Distinct nodes: each thread touches only the node it took.
  ParallelFor(pending.size(), [&](size_t i) { (void)DecodeNode(*pending[i], decoder); });
}

Result<void> ObjectTree::Visit(size_t from, const ChangeDecoder& decoder,
                               const ChangeVisitor& visit) {
  const auto& order = Order();
  for (size_t i = from; i < order.size(); ++i) {
    Node* n = order[i];
    OW_RETURN_IF_ERROR(DecodeNode(*n, decoder));
    OW_ASSIGN_OR_RETURN(bool go_on, visit(n->change));
    if (!go_on) break;
  }
  return Ok();
}

Result<void> ObjectTree::IterateRoot(const ChangeDecoder& decoder, const ChangeVisitor& visit) {
  return Visit(0, decoder, visit);
}

Result<void> ObjectTree::IterateFrom(std::string_view id, const ChangeDecoder& decoder,
                                     const ChangeVisitor& visit) {
  Order();
  auto it = position_.find(std::string(id));
  if (it == position_.end()) {
    return Error::Plain(std::string(errors::kMissingChangePrefix) + std::string(id));
  }
  return Visit(it->second, decoder, visit);
}

Result<AddResult> ObjectTree::AddContent(const ContentArgs& args, std::any model) {
  if (heads_.empty()) return Error::Plain(errors::kTreeNoHeads);
  // Built here under the access list's checks: no need to open it again.
  Change change;
  OW_ASSIGN_OR_RETURN(RawChangeWithId raw, BuildChange(args, root_id_, heads_, *acl_, &change));

  StoredChange sc;
  sc.raw_change = raw.raw_change;
  sc.prev_ids = change.previous_ids;
  sc.id = raw.id;
  sc.snapshot_id = storage_->CommonSnapshot();
  sc.order_id = OrderIds().Next(last_order_id_);
  sc.change_size = static_cast<int64_t>(raw.raw_change.size());
  sc.tree_id = root_id_;
  std::string order_id = sc.order_id;
  OW_RETURN_IF_ERROR(storage_->AddAll({std::move(sc)}, {raw.id}, storage_->CommonSnapshot()));

  AddResult result;
  result.old_heads = heads_;
  result.heads = {raw.id};
  result.added = {raw.id};
  last_order_id_ = std::move(order_id);
  auto node = std::make_unique<Node>();
  node->change = std::move(change);
  if (model.has_value()) {
    node->change.model = std::move(model);
    node->decoded = true;
    std::vector<uint8_t>().swap(node->change.data);
  }
  // Every change is an ancestor of the new one, so it goes last in the order.
  if (!order_.empty()) {
    position_[raw.id] = order_.size();
    order_.push_back(node.get());
  }
  changes_.emplace(raw.id, std::move(node));
  heads_ = result.heads;
  return result;
}

Result<AddResult> ObjectTree::AddRawChanges(const std::vector<RawChangeWithId>& raws) {
  // Verify everything first: one bad change stores nothing.
  std::vector<VerifiedChange> verified;
  std::set<std::string> seen;
  for (const auto& raw : raws) {
    std::string id = raw.id.empty() ? ContentId(raw.raw_change) : raw.id;
    if (changes_.count(id) || !seen.insert(id).second) continue;
    OW_ASSIGN_OR_RETURN(Change c, DecodeAndVerify(raw, root_id_, *acl_));
    verified.push_back(VerifiedChange{raw, std::move(c)});
  }
  return AddVerifiedChanges(std::move(verified));
}

Result<AddResult> ObjectTree::AddVerifiedChanges(std::vector<VerifiedChange> changes) {
  std::map<std::string, VerifiedChange> pending;
  for (auto& v : changes) {
    std::string id = v.raw.id.empty() ? ContentId(v.raw.raw_change) : v.raw.id;
    if (v.change.is_root || changes_.count(id) || pending.count(id)) continue;
    pending.emplace(std::move(id), std::move(v));
  }

  // Attach in causal order, the smallest ready id first (Kahn's algorithm
  // with a min-heap). A change waits for each parent that is not stored yet;
  // one whose parent is neither stored nor pending never becomes ready and is
  // left out.
  std::unordered_map<std::string_view, std::vector<const std::string*>> children;
  std::unordered_map<const std::string*, size_t> waiting;
  auto larger = [](const std::string* a, const std::string* b) { return *a > *b; };
  std::priority_queue<const std::string*, std::vector<const std::string*>, decltype(larger)> ready(
      larger);
  for (const auto& [id, entry] : pending) {
    size_t count = 0;
    for (const auto& p : entry.change.previous_ids) {
      if (changes_.count(p)) continue;
      ++count;
      children[p].push_back(&id);
    }
    if (count == 0) {
      ready.push(&id);
    } else {
      waiting.emplace(&id, count);
    }
  }
  std::vector<std::string> attached;
  while (!ready.empty()) {
    const std::string* id = ready.top();
    ready.pop();
    attached.push_back(*id);
    auto it = children.find(*id);
    if (it == children.end()) continue;
    for (const std::string* child : it->second) {
      if (--waiting[child] == 0) ready.push(child);
    }
  }

  AddResult result;
  result.old_heads = heads_;
  if (attached.empty()) {
    result.heads = heads_;
    return result;
  }

  std::set<std::string> heads(heads_.begin(), heads_.end());
  std::vector<StoredChange> stored;
  std::string last_order = last_order_id_;
  const std::string snapshot = storage_->CommonSnapshot();
  for (const auto& id : attached) {
    VerifiedChange& entry = pending.at(id);
    for (const auto& p : entry.change.previous_ids) heads.erase(p);
    heads.insert(id);
    // The bytes move into storage: only the decoded change is kept here.
    StoredChange sc;
    sc.change_size = static_cast<int64_t>(entry.raw.raw_change.size());
    sc.raw_change = std::move(entry.raw.raw_change);
    sc.prev_ids = entry.change.previous_ids;
    sc.id = id;
    sc.snapshot_id = snapshot;
    sc.order_id = last_order = OrderIds().Next(last_order);
    sc.tree_id = root_id_;
    stored.push_back(std::move(sc));
  }
  std::vector<std::string> new_heads(heads.begin(), heads.end());
  OW_RETURN_IF_ERROR(storage_->AddAll(std::move(stored), new_heads, snapshot));

  for (const auto& id : attached) {
    auto node = std::make_unique<Node>();
    node->change = std::move(pending.at(id).change);
    changes_.emplace(id, std::move(node));
  }
  last_order_id_ = std::move(last_order);
  heads_ = new_heads;
  order_.clear();
  position_.clear();
  result.heads = std::move(new_heads);
  result.added = std::move(attached);
  Notify(false);
  return result;
}

Result<void> ObjectTree::Rebuild() {
  OW_RETURN_IF_ERROR(Load());
  Notify(true);
  return Ok();
}

void ObjectTree::Notify(bool rebuild) {
  if (!listener_) return;
  TreeListener* listener = listener_;
  auto notify = [this, listener, rebuild] {
    // The listener owns its failures (it keeps the tree's content and reports
    // through its own channel); the changes are stored either way.
    auto r = rebuild ? listener->Rebuild(*this) : listener->Update(*this);
    (void)r;
  };
  if (updater_) {
    updater_(notify);
  } else {
    notify();
  }
}

}  // namespace ow::objecttree
