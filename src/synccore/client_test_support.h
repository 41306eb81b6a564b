// Shared pieces of the sync client's tests: a task configuration, operation
// builders, and a scripted sync service on the loopback HTTP stub that plays
// the server's side of the protocol with a real engine.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "objecttree/testing_workspace.h"
#include "synccore/client.h"
#include "synccore/config.h"
#include "synccore/engine.h"
#include "synccore/model.h"
#include "testing/http_stub.h"

namespace ow::synccore::testing {

// The task schema's configuration.
Config TaskConfig();

// A task operation; `id` and `record` are padded to 16 bytes with '0'.
Operation TaskOp(std::string id, std::string record, std::string field, std::string value,
                 std::optional<std::vector<SharedText>> replaces = std::nullopt);
// A new task with a title: a fresh random operation id.
Operation NewTitle(std::string record, std::string title);

// The sign-in bundle of a workspace member.
Bundle BundleOf(const objecttree::testing::MemberMaterial& m);

// A sync service on an HttpStub. "login" answers with `bundle` and a token;
// "sync" is answered by `on_sync` (default: acknowledge everything offered,
// send nothing); "checkpoint" and "native" by their handlers (default 404).
// Every decoded sync request is recorded.
class FakeService {
 public:
  using SyncHandler = std::function<ow::testing::StubReply(const SyncRequest&)>;
  using Handler = std::function<ow::testing::StubReply(const ow::testing::StubRequest&)>;

  FakeService();

  std::string origin() const { return stub_.origin(); }
  ow::testing::HttpStub& stub() { return stub_; }

  void SetLogin(Bundle bundle, std::string token = "token-0123456789");
  void SetLoginReply(ow::testing::StubReply reply);
  void OnSync(SyncHandler handler);
  void OnCheckpoint(Handler handler);
  void OnNative(Handler handler);
  // Every other target (the event stream, ...); default 404.
  void OnOther(Handler handler);

  // Sync requests received so far, decoded.
  std::vector<SyncRequest> syncs() const;
  size_t sync_count() const;

  // A 200 answer with the canonical JSON of `body`.
  template <typename T>
  static ow::testing::StubReply Json(const T& body) {
    return ow::testing::StubReply::Status(200, json::Encode(body));
  }
  // The default answer to a sync request: every offered change acknowledged,
  // an empty packet for `root_id`, cursor unchanged plus one.
  static SyncResponse AckAll(const SyncRequest& req);

 private:
  ow::testing::StubReply Handle(const ow::testing::StubRequest& req);

  mutable std::mutex mu_;
  std::optional<ow::testing::StubReply> login_;  // GUARDED_BY(mu_)
  SyncHandler on_sync_;                          // GUARDED_BY(mu_)
  Handler on_checkpoint_;                        // GUARDED_BY(mu_)
  Handler on_native_;                            // GUARDED_BY(mu_)
  Handler on_other_;                             // GUARDED_BY(mu_)
  std::vector<SyncRequest> syncs_;               // GUARDED_BY(mu_)
  // Last, so that it goes first: its threads call Handle, which reads the
  // members above, until it is destroyed.
  ow::testing::HttpStub stub_;
};

// The raw changes of `ids` stored in `engine`, in order, as a packet with
// `heads` (the ids themselves when empty).
Packet PacketOf(Engine& engine, const std::vector<std::string>& ids,
                std::vector<std::string> heads = {});

// Identifiers of the changes `engine` holds beyond `before` (a set of known
// ids), oldest first.
std::vector<std::string> NewChanges(Engine& engine, const std::vector<std::string>& before);
std::vector<std::string> ChangeIDs(Engine& engine);

}  // namespace ow::synccore::testing
