// Provisioning against a real network on 127.0.0.1: ostrelo-sync-node
// processes written by init-network, the server in-process behind its HTTP
// listeners, and a device client of the space library dialling a tree node.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "appclient/native.h"
#include "objecttree/account_keys.h"
#include "p2p/nodeconf/node_config.h"
#include "p2p/nodeconf/nodes.h"
#include "p2p/rpc_client.h"
#include "p2p/space/space.h"
#include "p2p/space/space_push.h"
#include "p2p/space/space_rpc.h"
#include "p2p/space/space_test_support.h"
#include "p2p/yamux_transport.h"
#include "platform/files.h"
#include "privateclient/connection.h"
#include "server/store.h"
#include "server/wire.h"
#include "server/workspace.h"
#include "synccore/engine.h"
#include "synccore/http.h"
#include "synccore/request.h"
#include "tasks/schema.h"
#include "testing/matchers.h"
#include "testing/node_process.h"
#include "testing/ports.h"
#include "testing/server_fixture.h"
#include "testing/temp_dir.h"

namespace ow::server {
namespace {

namespace fs = std::filesystem;
namespace sp = p2p::space;
using namespace std::chrono_literals;
using ow::testing::HasCode;
using ow::testing::IsOk;
using ow::testing::SyncServerFixture;

Context Ctx() { return Context::Background(); }

// One node process of the test, with what the test knows of it.
struct NodeProcess : ::ow::testing::NodeProcess {
  // Comes from the network configuration. A dial names it as the peer expected at the address, and
  // Proc finds the process by it.
  std::string peer_id;
  p2p::Address address;
  NodeProcess() {
    // The same binary that SetUp runs with init-network.
    binary = OW_SYNC_NODE_BIN;
    args = {"--head-sync-ms", "300"};
  }
};

// Makes a new peer key on each call, so two transports for one account are two different peers,
// like two devices of one user. The account key decides whose rights the connection has.
std::shared_ptr<p2p::YamuxTransport> MakeTransport(const objecttree::PrivKey& account) {
  p2p::Identity id;
  id.peer_key = objecttree::PrivKey::Generate();
  id.account_key = account;
  id.require_account = true;
  return std::make_shared<p2p::YamuxTransport>(id, p2p::YamuxTransportConfig{});
}

// Pads both ids with zeros to 16 characters: "w1" becomes "w1" and fourteen zeros. Ids passed in
// must not be longer than 16, since the subtraction is unsigned.
synccore::Operation Op(std::string id, std::string record, std::string value) {
  synccore::Operation op;
  op.id = id + std::string(16 - id.size(), '0');
  op.record = record + std::string(16 - record.size(), '0');
  op.kind = "task";
  op.field = "title";
  op.value = std::move(value);
  return op;
}

// Gives each test a network of its own in a temporary directory, with node processes and a server
// attached to it. The helpers act as the parties around the server: a user signing in, an
// administrator reading status, and a native device that talks to a tree node directly.
class ProvisionTest : public ::testing::Test {
 protected:
  // One coordinator+consensus and two tree nodes, then the server as a
  // member of that network.
  void SetUp() override {
    // The order of the roles matters: the tests take procs[0] as the coordinator and consensus
    // node, and those from index 1 on as the tree nodes.
    std::string cmd =
        std::string(OW_SYNC_NODE_BIN) + " init-network --dir " + (tmp.path() / "net").string() +
        " coordinator,consensus@127.0.0.1:" + std::to_string(::ow::testing::FreeLoopbackPort());
    for (int i = 0; i < 2; ++i)
      cmd += " tree@127.0.0.1:" + std::to_string(::ow::testing::FreeLoopbackPort());
    // Only standard output is discarded, so what init-network writes to standard error still shows
    // up with a failing test.
    ASSERT_EQ(std::system((cmd + " > /dev/null").c_str()), 0);
    config_path = tmp.path() / "net" / "network.yaml";
    auto text = platform::PosixFiles().ReadFile(config_path);
    ASSERT_TRUE(text.ok());
    auto config = p2p::nodeconf::DecodeNodeConfig(*text);
    ASSERT_TRUE(config.ok()) << config.error().message();
    network_id = config->network_id;
    nodes = std::make_unique<p2p::nodeconf::Nodes>(*config);
    for (size_t i = 0; i < config->nodes.size(); ++i) {
      auto& p = procs.emplace_back();
      // Directories count from 1 and the configuration's list from 0, so nodes[0] belongs to
      // node-1. This relies on init-network keeping one order for both.
      fs::path dir = tmp.path() / "net" / ("node-" + std::to_string(i + 1));
      p.config = dir / "node.yaml";
      p.log = dir / "stderr.log";
      p.peer_id = config->nodes[i].peer_id;
      p.address = *p2p::ParseAddress(config->nodes[i].addresses[0]);
    }
    // All are started before the first wait, so their start-up times overlap. The server comes
    // last, when every node has answered a dial.
    for (auto& p : procs) p.Start();
    for (auto& p : procs) ASSERT_TRUE(WaitReady(p)) << p.Log();

    StartServer(config_path);
  }
  // The server as a member of the network `config` describes; it never
  // polls, so what it hears of native changes comes by its subscriptions.
  void StartServer(const fs::path& config) {
    // The previous server goes before the next one starts, since both use the same peer key file
    // and so would be the same peer on the network.
    server.reset();
    SyncServerFixture::Options o;
    o.network_config = config;
    o.peer_key = tmp.path() / "server" / "peer.key";
    // An hour is far beyond the longest wait in these tests, 20 seconds for each change.
    o.follow_period = std::chrono::hours(1);
    auto s = SyncServerFixture::Start(o);
    ASSERT_THAT(s, IsOk());
    server = std::move(*s);
  }
  // Ready means that a whole dial succeeds and finds the expected peer id, not just that the port
  // is open. The account is a throwaway one, so a dial needs no membership in any workspace.
  bool WaitReady(const NodeProcess& p) {
    auto probe = MakeTransport(objecttree::PrivKey::Generate());
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (probe->Dial(Ctx(), p.address, p.peer_id).ok()) return true;
    }
    return false;
  }
  void TearDown() override {
    // The server is closed while its nodes still run. GoogleTest calls TearDown after a failed
    // SetUp too, so there may be no server, and nodes that were never started are passed over by
    // the pid check.
    server.reset();
    for (auto& p : procs) {
      if (p.pid > 0) {
        int status = p.Stop(SIGTERM);
        // A node has to handle SIGTERM and exit with 0; one that is simply killed by the signal
        // fails the test.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.Log();
      }
    }
  }
  synccore::ApiTarget Target(const std::string& token) {
    return synccore::ApiTarget{server->origin(), token, tasks::kNamespace};
  }
  // Trades a code issued by the server for a token and the user's bundle. The request carries an
  // empty token because there is none before the sign-in.
  Result<LoginResponse> SignIn(const std::string& workspace, const std::string& user) {
    OW_ASSIGN_OR_RETURN(std::string code, server->IssueCode(workspace, user));
    LoginResponse out;
    OW_RETURN_IF_ERROR(
        synccore::request(Ctx(), http, Target(""), "login", LoginRequest{code}, &out));
    return out;
  }
  // Asks for provisioning as a signed-in device does. The body is an empty JSON value: the token
  // alone tells the server which workspace is meant.
  Result<appclient::Provision> Native(const std::string& token) {
    appclient::Provision out;
    OW_RETURN_IF_ERROR(
        synccore::request(Ctx(), http, Target(token), "native", json::Value(), &out));
    return out;
  }
  // Goes through the admin API, so the provisioning state can be read without a user's token and
  // without asking for provisioning.
  Result<WorkspaceStatus> Status(const std::string& workspace) {
    OW_ASSIGN_OR_RETURN(std::string text,
                        server->Admin("workspace", json::Encode(RecordsRequest{workspace})));
    return json::Decode<WorkspaceStatus>(text);
  }
  // Hands `device`'s newest change to `node` as a native device does (a head
  // update with the change), then waits until the server's records hold it.
  bool NativeChangeArrives(synccore::Engine& device, p2p::RpcClient& node,
                           const std::string& space_id, const std::string& workspace) {
    const std::vector<std::string> heads = device.storage().head_ids;
    auto packet = device.PacketIDs(heads);
    // The device must have exactly one head, the change just applied. With several heads no single
    // id could stand for the newest change, so that is reported as a failure.
    if (!packet.ok() || heads.size() != 1) return false;
    sp::ObjectSyncMessage m;
    m.kind = sp::ObjectSyncMessage::Kind::kHeadUpdate;
    m.space_id = space_id;
    m.tree_id = workspace;
    m.heads = heads;
    m.changes = packet->changes;
    // Only the node is given the change. The server is merely read from here on, so a change that
    // turns up in its records must have come through the network.
    if (!sp::SpaceSyncClient(node).ObjectSync(Ctx(), m).ok()) return false;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      auto records = server->Records(workspace);
      // Looks for the change among the heads, which holds only while nothing has been written on
      // top of it. Callers therefore wait for one change before they make the next.
      if (records.ok() && std::find(records->heads.begin(), records->heads.end(), heads[0]) !=
                              records->heads.end()) {
        return true;
      }
    }
    return false;
  }
  // Falls back to the first process for an unknown id, so pass ids taken from the network's
  // configuration. The reference stays valid because procs is not resized after SetUp.
  const NodeProcess& Proc(const std::string& peer_id) {
    for (auto& p : procs) {
      if (p.peer_id == peer_id) return p;
    }
    return procs[0];
  }

  // Declared first and so destroyed last: the nodes and the server keep their files in this
  // directory.
  ow::testing::TempDir tmp;
  fs::path config_path;
  std::string network_id;
  std::unique_ptr<p2p::nodeconf::Nodes> nodes;
  std::vector<NodeProcess> procs;
  std::unique_ptr<SyncServerFixture> server;
  synccore::CurlClient http;
};

TEST_F(ProvisionTest, AProvisionedWorkspaceIsOnTheTreeNodes) {
  auto ws = server->CreateWorkspace({"alice", "bob"});
  ASSERT_THAT(ws, IsOk());
  // Written before provisioning, so the tree nodes have to receive existing history and not just
  // an empty tree. Together with the root these two writes make the three changes counted further
  // down.
  ASSERT_THAT(server->Write(ws->workspace, "alice", {Op("w1", "t1", "milk")}), IsOk());
  ASSERT_THAT(server->Write(ws->workspace, "bob", {Op("w2", "t2", "bread")}), IsOk());
  auto alice = SignIn(ws->workspace, "alice");
  ASSERT_THAT(alice, IsOk());
  EXPECT_TRUE(alice->native);  // the sign-in tells devices to ask for the network
  auto before = Status(ws->workspace);
  ASSERT_THAT(before, IsOk());
  EXPECT_FALSE(before->provisioned);
  EXPECT_EQ(before->provisioned_at, 0);
  // The space id is settled when the workspace is created; provisioning later changes the flag and
  // the time, but not the id.
  EXPECT_EQ(before->space_id.size(), 64u);

  auto provision = Native(alice->token);
  ASSERT_THAT(provision, IsOk());
  // Twice is harmless, and signs the same description.
  auto again = Native(alice->token);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->workspace, provision->workspace);

  EXPECT_EQ(provision->network_id, network_id);
  auto file = platform::PosixFiles().ReadFile(config_path);
  ASSERT_TRUE(file.ok());
  // Devices get the configuration file byte for byte, so they parse the same text as the server.
  EXPECT_EQ(std::string(provision->network_config.begin(), provision->network_config.end()), *file);
  EXPECT_TRUE(p2p::nodeconf::ParseNodeConfig(*file, network_id).ok());
  // Checked from the text alone, as a receiving device can: decode it, then verify it against the
  // namespace, the network id and the owner's account.
  auto signed_ws = json::Decode<privateclient::SignedConnection>(provision->workspace.text);
  ASSERT_THAT(signed_ws, IsOk());
  EXPECT_THAT(privateclient::Verify(*signed_ws, tasks::kNamespace, network_id, provision->owner),
              IsOk());
  const privateclient::Connection& c = signed_ws->connection;
  EXPECT_EQ(c.tree_id, ws->workspace);
  EXPECT_EQ(c.owner, provision->owner);
  EXPECT_EQ(c.members.at(c.owner), "alice");
  for (const auto& u : ws->users) {
    EXPECT_EQ(c.members.at(u.account), u.user);
    EXPECT_EQ(c.members.at(u.web_account), u.user);
  }
  // Two users with an account and a web account each make four members, and the owner's account,
  // listed under alice, is the fifth.
  EXPECT_EQ(c.members.size(), 5u);
  EXPECT_EQ(alice->bundle.root.id, c.tree_id);
  auto after = Status(ws->workspace);
  ASSERT_THAT(after, IsOk());
  EXPECT_TRUE(after->provisioned);
  EXPECT_GT(after->provisioned_at, 0);
  EXPECT_EQ(after->space_id, c.space_id);

  // The server's peer key was made owner-only.
  struct stat st {};
  ASSERT_EQ(stat((tmp.path() / "server" / "peer.key").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A device of alice's takes the tree from each responsible tree node and
  // holds what the server holds.
  auto store = Store::Open(server->db_path());
  ASSERT_THAT(store, IsOk());
  auto row = (*store)->LoadWorkspace(ws->workspace);
  ASSERT_THAT(row, IsOk());
  sp::RawSpaceHeaderWithId header{row->space_header, c.space_id};
  ASSERT_TRUE(sp::VerifySpaceHeader(header).ok());
  {
    // The consensus log holds the whole access list, so that records added
    // later extend it.
    auto owner = objecttree::PrivKey::Decode(row->owner_key);
    ASSERT_THAT(owner, IsOk());
    auto transport = MakeTransport(*owner);
    // Dialled as the workspace owner, and to procs[0] because that node has the consensus role.
    auto conn = transport->Dial(Ctx(), procs[0].address, procs[0].peer_id);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    p2p::RpcClient rpc(*conn);
    auto logged = sp::ConsensusClient(rpc).GetRecords(Ctx(), c.space_id);
    ASSERT_TRUE(logged.ok()) << logged.error().message();
    ASSERT_EQ(logged->size(), row->acl.size());
    // Compared position by position: the log must hold the same records in the same order.
    for (size_t i = 0; i < logged->size(); ++i) EXPECT_EQ((*logged)[i].id, row->acl[i].id);
    transport->Close();
  }
  auto records = server->Records(ws->workspace);
  ASSERT_THAT(records, IsOk());
  // Sets are compared, since the order of the heads carries no meaning here.
  std::set<std::string> server_heads(records->heads.begin(), records->heads.end());
  auto key = objecttree::PrivKey::Decode(alice->bundle.key);
  ASSERT_THAT(key, IsOk());
  auto responsible = nodes->ResponsibleTreeNodes(c.space_id);
  // With only two tree nodes in the network, both are responsible for the space.
  ASSERT_EQ(responsible.size(), 2u);
  for (const std::string& peer : responsible) {
    // Each node gets a fresh device with a database of its own, so what the device ends up with
    // can only come from that node.
    auto device = sp::Space::Create(tmp.path() / (peer + ".sqlite"), header, row->acl,
                                    sp::testing::Options(sp::SpaceRole::kDevice, *key));
    ASSERT_TRUE(device.ok()) << device.error().message();
    auto transport = MakeTransport(*key);
    auto conn = transport->Dial(Ctx(), Proc(peer).address, peer);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    p2p::RpcClient rpc(*conn);
    auto answers = sp::RequestTree(Ctx(), rpc, c.space_id, c.tree_id, {});
    ASSERT_TRUE(answers.ok()) << answers.error().message() << Proc(peer).Log();
    // The device starts without the tree, so the answers, handled in the order received, must be
    // enough to build it from the root.
    for (const auto& m : *answers)
      ASSERT_TRUE((*device)->HandleMessage(conn->get()->Peer(), m).ok());
    auto tree = (*device)->GetTree(c.tree_id);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    auto heads = (*tree)->Heads();
    EXPECT_EQ(std::set<std::string>(heads.begin(), heads.end()), server_heads);
    auto changes = (*device)->Storage().TreeChanges(c.tree_id);
    ASSERT_TRUE(changes.ok());
    EXPECT_EQ(changes->size(), 3u);  // the root and the two writes
    transport->Close();
    (void)(*device)->Close();
  }

  // A write over HTTP after provisioning reaches the tree nodes.
  auto write = server->Write(ws->workspace, "bob", {Op("w3", "t3", "eggs")});
  ASSERT_THAT(write, IsOk());
  for (const std::string& peer : responsible) {
    auto transport = MakeTransport(*key);
    auto conn = transport->Dial(Ctx(), Proc(peer).address, peer);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    p2p::RpcClient rpc(*conn);
    bool arrived = false;
    // The answer to the write does not prove that the nodes hold the change yet, so the tree is
    // asked for again until the change's id appears or 20 seconds have passed.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !arrived && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto answers = sp::RequestTree(Ctx(), rpc, c.space_id, c.tree_id, {});
      ASSERT_TRUE(answers.ok()) << answers.error().message();
      for (const auto& m : *answers) {
        for (const auto& change : m.changes) arrived = arrived || change.id == write->change;
      }
    }
    EXPECT_TRUE(arrived) << "the write never reached " << peer << Proc(peer).Log();
    transport->Close();
  }
}

// A native device's change reaches the server's records when a tree node
// accepts it: the node announces it to the server's subscription (the
// server does not poll here), the server fetches and merges it. Run over
// the configuration's yamux addresses, and over its QUIC addresses alone.
TEST_F(ProvisionTest, ANativeChangeReachesTheServerBySubscription) {
  auto text = platform::PosixFiles().ReadFile(config_path);
  ASSERT_TRUE(text.ok());
  std::string quic_only;
  for (std::istringstream in(*text); in;) {
    std::string line;
    std::getline(in, line);
    // Drops whole lines, which works because the configuration has each address on a line of its
    // own. An extra blank line at the end does no harm in YAML.
    if (line.find("yamux://") == std::string::npos) quic_only += line + "\n";
  }
  const fs::path quic_path = tmp.path() / "quic.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server reads it.
  std::ofstream(quic_path) << quic_only;
  // Leaving out addresses must not disturb the rest: the shortened text still has to parse under
  // the same network id.
  ASSERT_TRUE(p2p::nodeconf::ParseNodeConfig(quic_only, network_id).ok()) << quic_only;

  for (const fs::path& config : {config_path, quic_path}) {
    SCOPED_TRACE(config.filename().string());
    // Each pass has its own server and workspace, while the node processes keep running.
    StartServer(config);
    auto ws = server->CreateWorkspace({"alice"});
    ASSERT_THAT(ws, IsOk());
    auto alice = SignIn(ws->workspace, "alice");
    ASSERT_THAT(alice, IsOk());
    auto provision = Native(alice->token);
    ASSERT_THAT(provision, IsOk());
    const std::string space_id = (*Status(ws->workspace)).space_id;

    // The device: alice's engine, writing through one tree node (over yamux).
    auto device = synccore::Engine::Open(tasks::MakeConfig(), std::nullopt, alice->bundle);
    ASSERT_THAT(device, IsOk());
    auto key = objecttree::PrivKey::Decode(alice->bundle.key);
    ASSERT_THAT(key, IsOk());
    auto transport = MakeTransport(*key);
    // The device writes to one responsible node only, while the server follows all of them.
    const std::string node = nodes->ResponsibleTreeNodes(space_id)[0];
    auto conn = transport->Dial(Ctx(), Proc(node).address, node);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    p2p::RpcClient rpc(*conn);
    // One change at a time, each awaited: a catch-up after a subscription
    // is made brings at most the change of its moment, and there are two
    // subscriptions, so the third change at least comes by announcement.
    for (int i = 0; i < 3; ++i) {
      ASSERT_THAT((*device)->ApplyBatch({Op("n" + std::to_string(i), "t" + std::to_string(i),
                                            "native " + std::to_string(i))}),
                  IsOk());
      ASSERT_TRUE(NativeChangeArrives(**device, rpc, space_id, ws->workspace))
          << "native change " << i << " never reached the server" << Proc(node).Log();
    }
    transport->Close();
  }
}

// Subscriptions that end with their nodes are made again when the nodes
// come back; the server does not poll here.
TEST_F(ProvisionTest, ASubscriptionLostWithItsNodesIsMadeAgain) {
  auto ws = server->CreateWorkspace({"alice"});
  ASSERT_THAT(ws, IsOk());
  auto alice = SignIn(ws->workspace, "alice");
  ASSERT_THAT(alice, IsOk());
  ASSERT_THAT(Native(alice->token), IsOk());
  const std::string space_id = (*Status(ws->workspace)).space_id;
  auto device = synccore::Engine::Open(tasks::MakeConfig(), std::nullopt, alice->bundle);
  ASSERT_THAT(device, IsOk());
  auto key = objecttree::PrivKey::Decode(alice->bundle.key);
  ASSERT_THAT(key, IsOk());
  const std::string node = nodes->ResponsibleTreeNodes(space_id)[0];
  // Connects anew on each call, because a connection made before the nodes were killed would be
  // dead afterwards. The one word serves as operation id, record and value, so each call needs a
  // different one of at most 16 characters.
  auto write = [&](const std::string& what) {
    auto transport = MakeTransport(*key);
    auto conn = transport->Dial(Ctx(), Proc(node).address, node);
    if (!conn.ok()) return false;
    p2p::RpcClient rpc(*conn);
    bool arrived = (*device)->ApplyBatch({Op(what, what, what)}).ok() &&
                   NativeChangeArrives(**device, rpc, space_id, ws->workspace);
    transport->Close();
    return arrived;
  };
  // Shows that the subscription works before it is broken, so a failure after the restart points
  // to the renewal.
  ASSERT_TRUE(write("before"));
  // Starts at 1 to leave the coordinator and consensus node running. SIGKILL gives the tree nodes
  // no chance to close their streams in order, and both are down before either is started again,
  // so no subscription survives.
  for (size_t i = 1; i < procs.size(); ++i) {
    EXPECT_TRUE(WIFSIGNALED(procs[i].Stop(SIGKILL)));
  }
  for (size_t i = 1; i < procs.size(); ++i) {
    // Started with the same configuration, so the node returns with the peer id and address the
    // server already knows.
    procs[i].Start();
    ASSERT_TRUE(WaitReady(procs[i])) << procs[i].Log();
  }
  // The change may come by announcement or by the catch-up after a subscription is made, and both
  // need the stream back. The follower's default back-off of 1, 2, 4 and 8 seconds adds up to 15,
  // within the 20 second wait.
  EXPECT_TRUE(write("after")) << Proc(node).Log();
}

TEST_F(ProvisionTest, AWorkspaceWithoutASpaceIsNotOffered) {
  // Made as before the network: its root names no space.
  server->Stop();
  {
    auto store = Store::Open(server->db_path());
    ASSERT_THAT(store, IsOk());
    // Written straight into the store while the server is stopped, because a workspace created
    // through a server on the network would be given a space.
    auto row = NewWorkspace(tasks::MakeConfig(), {"carol"}, 1797379200000);
    ASSERT_THAT(row, IsOk());
    EXPECT_TRUE(row->space_header.empty());
    ASSERT_THAT((*store)->CreateWorkspace(*row), IsOk());
    ASSERT_THAT(server->Restart(), IsOk());
    auto carol = SignIn(row->id, "carol");
    ASSERT_THAT(carol, IsOk());
    EXPECT_FALSE(carol->native);
    // The nodes are up at this point, so the refusal comes from the missing space and not from the
    // network.
    EXPECT_THAT(Native(carol->token), HasCode("not_found"));
    auto status = Status(row->id);
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(status->space_id, "");
    EXPECT_FALSE(status->provisioned);
  }
  // Without a token the answer is about signing in, whatever the state of the workspace.
  EXPECT_THAT(Native(""), HasCode("sign_in_required"));
}

TEST_F(ProvisionTest, AnUnreachableNetworkIsReportedAndNothingIsMarked) {
  auto ws = server->CreateWorkspace({"dave"});
  ASSERT_THAT(ws, IsOk());
  auto dave = SignIn(ws->workspace, "dave");
  ASSERT_THAT(dave, IsOk());
  // Killed only after the sign-in, and with the coordinator among them, so provisioning finds no
  // node at all. The status call below needs just the server.
  for (auto& p : procs) p.Stop(SIGKILL);
  EXPECT_THAT(Native(dave->token), HasCode("network_unavailable"));
  auto status = Status(ws->workspace);
  ASSERT_THAT(status, IsOk());
  // A failed attempt must leave the workspace unprovisioned, or its status would claim a copy that
  // the nodes do not hold.
  EXPECT_FALSE(status->provisioned);
}

// The network settings are checked when the server opens.
TEST_F(ProvisionTest, RefusesBadNetworkSettings) {
  std::ofstream(tmp.path() / "bad.yaml") << "nodes: [";
  // A copy of the key the server made in SetUp: its content is valid, so only the wider mode set
  // on the next line can be the reason for refusal.
  ASSERT_TRUE(fs::copy_file(tmp.path() / "server" / "peer.key", tmp.path() / "open.key"));
  ASSERT_TRUE(platform::PosixFiles().SetMode(tmp.path() / "open.key", 0644).ok());
  struct Case {
    const char* name;
    fs::path config, key;
    std::string error;
  };
  // The first two rows name a key file that does not exist. That is no error in itself, since a
  // missing key is made, so what fails there is the configuration.
  const std::vector<Case> cases = {
      {"missing configuration", tmp.path() / "none.yaml", tmp.path() / "k",
       "cannot read the network configuration"},
      {"malformed configuration", tmp.path() / "bad.yaml", tmp.path() / "k",
       "invalid private network configuration"},
      {"a peer key others may read", config_path, tmp.path() / "open.key",
       "cannot load the peer key: key file is open to other users (chmod 600)"},
  };
  for (const Case& c : cases) {
    auto n = Network::Open(c.config, c.key);
    ASSERT_FALSE(n.ok()) << c.name;
    if (!c.error.empty()) {
      // Only the start of the message is compared, which leaves room for details after it.
      EXPECT_TRUE(n.error().message().starts_with(c.error))
          << c.name << ": " << n.error().message();
    }
  }
}

}  // namespace
}  // namespace ow::server
