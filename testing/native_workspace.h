// NativeWorkspace: everything a helper on the private network needs, as real
// processes and servers on loopback: a local network of ostrelo-sync-node
// processes (one coordinator+consensus node, `tree_nodes` tree nodes), the
// real sync server following that network, and one workspace of user
// "alice" holding the seed operations. Helpers (HelperProcess) connect to
// it and upgrade; ProvisionProxy stands between a helper and the server
// where a test needs the provisioning answer changed.
//
//   auto ws = NativeWorkspace::Start(OW_SYNC_NODE_BINARY, dir.path(), {});
//   HelperProcess h(OW_HELPER_BINARY, dir.path(), "a");
//   json::Value r = (*ws)->Connect(h);        // starts h, signs in, upgrades
//   (*ws)->WaitUpgraded(h);
//
// For end-to-end tests and whole-program benchmarks. Link ow_native_testing.
// Not thread-safe except where a member says otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "synccore/http.h"
#include "synccore/model.h"
#include "testing/helper_process.h"
#include "testing/http_stub.h"
#include "testing/local_network.h"
#include "testing/server_fixture.h"

namespace ow::testing {

struct NativeWorkspaceOptions {
  int tree_nodes = 2;
  // Written as alice's web device before any helper connects.
  std::vector<synccore::Operation> seed;
};

class NativeWorkspace {
 public:
  static Result<std::unique_ptr<NativeWorkspace>> Start(const std::string& node_binary,
                                                        const std::filesystem::path& dir,
                                                        NativeWorkspaceOptions options);

  SyncServerFixture& server() { return *server_; }
  LocalNetwork& network() { return network_; }
  const std::string& workspace() const { return workspace_; }

  // Starts `h` unless it runs, waits for its first status, and signs it in
  // with a fresh code of alice's through `origin` (the server's when empty).
  // The connect response (null when none came).
  json::Value Connect(HelperProcess& h, const std::string& origin = "");
  // Waits until `h` wrote its activation file.
  bool WaitUpgraded(const HelperProcess& h,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits until the server's records satisfy `pred`.
  bool WaitServer(const std::function<bool(const std::vector<synccore::Record>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The current value of `field` of record `id` on the server, "<none>"
  // without such a record.
  std::string ServerValue(const std::string& id, const std::string& field);
  // The title version ids of `id` on the server: what an edit replaces.
  std::vector<SharedText> ServerVersions(const std::string& id, const std::string& field);

 private:
  NativeWorkspace() = default;

  LocalNetwork network_;
  std::unique_ptr<SyncServerFixture> server_;
  std::string workspace_;
};

// The value of `field` of record `id` in `records`, "<none>" without it.
std::string ValueOf(const std::vector<synccore::Record>& records, const std::string& id,
                    const std::string& field);

// An origin that forwards the sync API to a server and lets a test change
// the answer of the provisioning call ("native"). The update stream is not
// forwarded (404): a helper behind the proxy learns of changes from its
// checks. Thread-safe.
class ProvisionProxy {
 public:
  // The server's answer, as the proxy received it.
  struct Answer {
    long status = 0;
    std::string body;
  };
  using Rewrite = std::function<StubReply(const Answer& real)>;

  explicit ProvisionProxy(std::string target_origin);
  std::string origin() const { return stub_.origin(); }
  // How the provisioning answer is changed from now on; null: unchanged.
  void SetRewrite(Rewrite rewrite);

  // Rewrites the refused-upgrade tests share. The answer with its network
  // configuration document changed by `change`:
  static StubReply WithConfig(const Answer& real,
                              const std::function<std::string(std::string)>& change);
  // A configuration whose tree nodes all say they are consensus nodes.
  static StubReply WithoutTreeNodes(const Answer& real);
  // A signed connection with one more member than the owner signed.
  static StubReply WithUnsignedMember(const Answer& real);
  // Every node at 127.0.0.1:1, refused at once: the QUIC addresses go (a UDP
  // port answers nothing, and only the dial time-out would end the wait).
  static StubReply WithNoNodeReachable(const Answer& real);

 private:
  StubReply Forward(const StubRequest& req);

  std::string target_;
  synccore::CurlClient client_;
  std::mutex mu_;
  Rewrite rewrite_;  // GUARDED_BY(mu_)
  HttpStub stub_;    // last: stopped (in its destructor) before the rest goes
};

}  // namespace ow::testing
