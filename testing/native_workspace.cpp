/*
 * Builds a workspace in dependency order (node network, then the sync server that reads its
 * configuration, then the workspace and its seed) and observes it by polling. Server state is read
 * through the fixture's admin calls, independent of what a helper reports. The proxy half runs on
 * HttpStub's connection threads: Forward relays a request over `client_` and hands the answer of a
 * provisioning call to the current rewrite, for which the static With... functions do the work.
 */
#include "testing/native_workspace.h"

#include <regex>
#include <thread>

#include "appclient/native.h"
#include "base/context.h"
#include "json/bind.h"
#include "objecttree/account_keys.h"

namespace ow::testing {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<NativeWorkspace>> NativeWorkspace::Start(const std::string& node_binary,
                                                                const fs::path& dir,
                                                                NativeWorkspaceOptions options) {
  // The constructor is private, which rules out std::make_unique. On an early return `ws` is
  // destroyed and the network it already holds is stopped.
  std::unique_ptr<NativeWorkspace> ws(new NativeWorkspace());
  OW_ASSIGN_OR_RETURN(ws->network_,
                      LocalNetwork::Start(node_binary, dir / "network", options.tree_nodes));
  SyncServerFixture::Options o;
  o.network_config = ws->network_.config();
  o.peer_key = dir / "server-peer.key";
  OW_ASSIGN_OR_RETURN(ws->server_, SyncServerFixture::Start(o));
  OW_ASSIGN_OR_RETURN(server::CreateWorkspaceResponse created,
                      ws->server_->CreateWorkspace({"alice"}));
  ws->workspace_ = created.workspace;
  if (!options.seed.empty()) {
    OW_RETURN_IF_ERROR(ws->server_->Write(ws->workspace_, "alice", options.seed));
  }
  return ws;
}

// A failed start and a failed code both give a null value, so the result does not tell which step
// went wrong.
json::Value NativeWorkspace::Connect(HelperProcess& h, const std::string& origin) {
  if (!h.running()) {
    if (!h.Start().ok()) return json::Value();
    // The forced sync at start fails: nothing is connected yet.
    (void)h.NextWhere("event", "status");
  }
  Result<std::string> code = server_->IssueCode(workspace_, "alice");
  if (!code.ok()) return json::Value();
  return h.Connect(origin.empty() ? server_->origin() : origin, *code);
}

bool NativeWorkspace::WaitUpgraded(const HelperProcess& h, milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!h.upgraded()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// A failed read counts as not yet satisfied and is tried again. The records are read at least
// once, even with a zero timeout, and `pred` may run many times, so it should not depend on being
// called once. The deadline is checked only between reads, so a slow request can carry the wait
// past `timeout`.
bool NativeWorkspace::WaitServer(
    const std::function<bool(const std::vector<synccore::Record>&)>& pred, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    Result<server::RecordsResponse> records = server_->Records(workspace_);
    if (records.ok() && pred(records->records)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

std::string NativeWorkspace::ServerValue(const std::string& id, const std::string& field) {
  Result<server::RecordsResponse> records = server_->Records(workspace_);
  // A failed request looks the same to the caller as a missing record.
  if (!records.ok()) return "<none>";
  return ValueOf(records->records, id, field);
}

std::vector<SharedText> NativeWorkspace::ServerVersions(const std::string& id,
                                                        const std::string& field) {
  std::vector<SharedText> versions;
  Result<server::RecordsResponse> records = server_->Records(workspace_);
  if (!records.ok()) return versions;
  for (const synccore::Record& r : records->records) {
    if (r.id != id) continue;
    auto it = r.fields.find(field);
    if (it == r.fields.end()) continue;
    for (const auto& v : it->second) versions.push_back(v.id);
  }
  return versions;
}

std::string ValueOf(const std::vector<synccore::Record>& records, const std::string& id,
                    const std::string& field) {
  // The first record with this id decides. If it lacks the field, the result is what Record::Value
  // gives for it.
  for (const synccore::Record& r : records) {
    if (r.id == id) return std::string(r.Value(field).str());
  }
  return "<none>";
}

ProvisionProxy::ProvisionProxy(std::string target_origin)
    : target_(std::move(target_origin)),
      client_(synccore::HttpOptions{.timeout = std::chrono::seconds(30)}) {
  stub_.SetHandler([this](const StubRequest& req) { return Forward(req); });
}

void ProvisionProxy::SetRewrite(Rewrite rewrite) {
  std::lock_guard lock(mu_);
  rewrite_ = std::move(rewrite);
}

StubReply ProvisionProxy::Forward(const StubRequest& req) {
  // The client hands over an answer only as a whole, so an open-ended stream could not be relayed.
  if (req.target.rfind("/api/v1/events", 0) == 0) return StubReply::Status(404);
  synccore::HttpRequest out;
  out.method = req.method;
  out.url = target_ + req.target;
  for (const char* name : {"Authorization", "Content-Type", "Accept"}) {
    std::string value = req.Header(name);
    if (!value.empty()) out.headers.emplace_back(name, value);
  }
  out.body = req.body;
  Result<synccore::HttpResponse> in = client_.Do(Context::Background(), out);
  // Closing makes an unreachable server look like a network failure to the helper; error statuses
  // the server did send are passed on below.
  if (!in.ok()) return StubReply::CloseAtOnce();
  Answer answer{in->status, in->body};
  if (req.target.rfind("/api/v1/native", 0) == 0) {
    Rewrite rewrite;
    {
      // Copied under the lock but called outside it, so a slow rewrite does not hold up other
      // requests and one that calls SetRewrite does not deadlock.
      std::lock_guard lock(mu_);
      rewrite = rewrite_;
    }
    if (rewrite) return rewrite(answer);
  }
  std::string type = in->Header("Content-Type");
  return StubReply::Status(static_cast<int>(in->status), in->body,
                           type.empty() ? "application/json" : type);
}

StubReply ProvisionProxy::WithConfig(const Answer& real,
                                     const std::function<std::string(std::string)>& change) {
  auto p = json::Decode<appclient::Provision>(real.body);
  if (!p.ok()) return StubReply::Status(500);
  std::string yaml(p->network_config.begin(), p->network_config.end());
  yaml = change(yaml);
  p->network_config.assign(yaml.begin(), yaml.end());
  return StubReply::Status(200, json::Encode(*p));
}

StubReply ProvisionProxy::WithoutTreeNodes(const Answer& real) {
  return WithConfig(real, [](std::string yaml) {
    return std::regex_replace(yaml, std::regex(R"(- "tree")"), R"(- "consensus")");
  });
}

StubReply ProvisionProxy::WithUnsignedMember(const Answer& real) {
  std::string body = real.body;
  size_t at = body.find(R"("members":{)");
  if (at == std::string::npos) return StubReply::Status(500);
  // 11 is the length of `"members":{`, so the entry lands just inside the brace: {"A":"alice"}
  // becomes {"X":"Mallory","A":"alice"}. The trailing comma relies on at least one member being
  // there already.
  body.insert(at + 11, "\"" + objecttree::AccountKeys::Random().sign_key.GetPublic().Account() +
                           "\":\"Mallory\",");
  return StubReply::Status(200, body);
}

StubReply ProvisionProxy::WithNoNodeReachable(const Answer& real) {
  return WithConfig(real, [](std::string yaml) {
    yaml = std::regex_replace(yaml, std::regex(R"( *- "quic://[^"]*"\n)"), "");
    return std::regex_replace(yaml, std::regex(R"(127\.0\.0\.1:[0-9]+)"), "127.0.0.1:1");
  });
}

}  // namespace ow::testing
