/*
 * Builds test operations and packets, and answers the sync client's HTTP requests from scripted
 * replies. The setters store replies and handlers under one mutex, and Handle picks among them by
 * request target, recording each sync request it can decode. The functions at the end read an
 * engine's stored changes: ChangeIDs orders them, NewChanges subtracts an earlier listing, and
 * PacketOf turns chosen ids into a packet that a sync handler can send back.
 */
#include "synccore/client_test_support.h"

#include <algorithm>
#include <set>
#include <utility>

#include "json/ids.h"
#include "tasks/schema.h"

namespace ow::synccore::testing {

using ow::testing::StubReply;
using ow::testing::StubRequest;

Config TaskConfig() { return tasks::MakeConfig(); }

Operation TaskOp(std::string id, std::string record, std::string field, std::string value,
                 std::optional<std::vector<SharedText>> replaces) {
  // Only lengthens: "t1" becomes "t1" and fourteen zeros, while 16 bytes or more pass unchanged.
  // Ids that differ only in trailing zeros, such as "a" and "a0", become the same id.
  auto pad = [](std::string s) {
    if (s.size() < 16) s.resize(16, '0');
    return s;
  };
  Operation op;
  op.id = pad(std::move(id));
  op.record = pad(std::move(record));
  op.kind = "task";
  op.field = std::move(field);
  op.value = std::move(value);
  op.replaces = std::move(replaces);
  return op;
}

Operation NewTitle(std::string record, std::string title) {
  return TaskOp(json::NewUUID(), std::move(record), "title", std::move(title));
}

Bundle BundleOf(const objecttree::testing::MemberMaterial& m) {
  Bundle b;
  b.user = m.user;
  b.key = m.key_bytes;
  b.acl = m.acl;
  b.root = m.root;
  b.members = m.members;
  return b;
}

FakeService::FakeService() {
  stub_.SetHandler([this](const StubRequest& req) { return Handle(req); });
}

void FakeService::SetLogin(Bundle bundle, std::string token) {
  LoginResponse resp;
  resp.token = std::move(token);
  resp.bundle = std::move(bundle);
  SetLoginReply(Json(resp));
}

void FakeService::SetLoginReply(StubReply reply) {
  std::lock_guard lock(mu_);
  login_ = std::move(reply);
}

void FakeService::OnSync(SyncHandler handler) {
  std::lock_guard lock(mu_);
  on_sync_ = std::move(handler);
}

void FakeService::OnCheckpoint(Handler handler) {
  std::lock_guard lock(mu_);
  on_checkpoint_ = std::move(handler);
}

void FakeService::OnNative(Handler handler) {
  std::lock_guard lock(mu_);
  on_native_ = std::move(handler);
}

void FakeService::OnOther(Handler handler) {
  std::lock_guard lock(mu_);
  on_other_ = std::move(handler);
}

std::vector<SyncRequest> FakeService::syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

size_t FakeService::sync_count() const {
  std::lock_guard lock(mu_);
  return syncs_.size();
}

SyncResponse FakeService::AckAll(const SyncRequest& req) {
  SyncResponse resp;
  resp.packet.root_id = req.packet.root_id;
  for (const auto& c : req.packet.changes) resp.ack.push_back(c.id);
  // A request at cursor 7 is answered with 8, even when it offers no changes.
  resp.cursor = req.cursor + 1;
  return resp;
}

StubReply FakeService::Handle(const StubRequest& req) {
  // A unique_lock, because it must be released before a handler runs: a handler that calls syncs()
  // or a setter would otherwise deadlock on mu_.
  std::unique_lock lock(mu_);
  if (req.target == "/api/v1/login") {
    return login_ ? *login_ : StubReply::Status(404);
  }
  if (req.target == "/api/v1/sync") {
    Result<SyncRequest> decoded = json::Decode<SyncRequest>(req.body);
    if (!decoded.ok()) return StubReply::Status(400, R"({"code":"invalid_request"})");
    // Recorded before the handler runs, so a handler reading sync_count() during the first request
    // sees 1. A body that fails to decode is not counted.
    syncs_.push_back(*decoded);
    SyncHandler handler = on_sync_;
    lock.unlock();
    if (handler) return handler(*decoded);
    return Json(AckAll(*decoded));
  }
  Handler handler = on_other_;
  // Replaces the fallback even when unset, so a checkpoint without its own handler gets 404 and
  // never reaches on_other_.
  if (req.target == "/api/v1/checkpoint") handler = on_checkpoint_;
  if (req.target == "/api/v1/native") handler = on_native_;
  lock.unlock();
  if (handler) return handler(req);
  return StubReply::Status(404);
}

std::vector<std::string> ChangeIDs(Engine& engine) {
  std::vector<std::pair<uint64_t, std::string>> all;
  for (const auto& [id, c] : engine.storage().changes) {
    if (id != engine.root_id()) all.emplace_back(c.add_seq, id);
  }
  // Pairs compare by add_seq first; the id settles ties, which keeps the order deterministic.
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (auto& [seq, id] : all) out.push_back(std::move(id));
  return out;
}

std::vector<std::string> NewChanges(Engine& engine, const std::vector<std::string>& before) {
  std::set<std::string> known(before.begin(), before.end());
  std::vector<std::string> out;
  for (std::string& id : ChangeIDs(engine)) {
    if (!known.contains(id)) out.push_back(std::move(id));
  }
  return out;
}

Packet PacketOf(Engine& engine, const std::vector<std::string>& ids,
                std::vector<std::string> heads) {
  Packet p;
  p.root_id = engine.root_id();
  for (const std::string& id : ids) {
    // at() throws std::out_of_range for an id the engine does not hold.
    p.changes.push_back({engine.storage().changes.at(id).raw_change, id});
  }
  // Empty heads mean "use ids", so a packet with changes cannot be given an empty head list here.
  p.heads = heads.empty() ? ids : std::move(heads);
  return p;
}

}  // namespace ow::synccore::testing
