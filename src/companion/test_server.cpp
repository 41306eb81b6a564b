/*
 * Runs a real sync server for tests and offers two probes of the system around it. Start() brings
 * up the server, creates the workspace and then adds the tasks, and the later calls act on that
 * same workspace as "alice". A failing step in Start() returns its error, and the partly built
 * object is destroyed on the way out.
 */
#include "companion/test_server.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "json/ids.h"
#include "platform/credentials.h"
#include "testing/server_fixture.h"

namespace ow::companion::testing {

struct TestServer::Fixture {
  std::unique_ptr<ow::testing::SyncServerFixture> server;
};

// An unset or empty bus address gives false before any store is created. A failed removal also
// counts as unavailable.
bool KeyringAvailable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return false;
  platform::SecretServiceOptions options;
  options.service = "studio.zarvik.ostrelo.widgets.companion-probe";
  options.timeout = std::chrono::milliseconds(5000);
  std::unique_ptr<platform::CredentialStore> store = platform::SecretServiceStore(options);
  // The random part keeps probes running at the same time from removing each other's entry.
  const std::string name = "/probe/" + json::RandomHexID(8);
  if (!store->Store(name, "probe").ok()) return false;
  return store->Remove(name).ok();
}

Result<std::unique_ptr<TestServer>> TestServer::Start() {
  std::unique_ptr<TestServer> t(new TestServer);
  t->fixture_ = std::make_unique<Fixture>();
  OW_ASSIGN_OR_RETURN(t->fixture_->server, ow::testing::SyncServerFixture::Start());
  OW_ASSIGN_OR_RETURN(server::CreateWorkspaceResponse ws,
                      t->fixture_->server->CreateWorkspace({"alice"}));
  // Must be set before AddTask, which writes to this workspace.
  t->workspace_ = ws.workspace;
  OW_RETURN_IF_ERROR(t->AddTask("task-companion-000001", "Water the plants"));
  OW_RETURN_IF_ERROR(t->AddTask("task-companion-000002", "Buy milk"));
  return t;
}

// Defaulted here because unique_ptr needs the complete Fixture type to delete it.
TestServer::~TestServer() = default;

std::string TestServer::origin() const { return fixture_->server->origin(); }

Result<std::string> TestServer::Code() { return fixture_->server->IssueCode(workspace_, "alice"); }

Result<void> TestServer::AddTask(const std::string& id, const std::string& title) {
  synccore::Operation op{json::NewUUID(), id, "task", "title", title, std::vector<SharedText>{},
                         std::nullopt};
  auto written = fixture_->server->Write(workspace_, "alice", {op});
  if (!written.ok()) return written.error();
  return Ok();
}

// Linux ends each argument with a NUL, so "a\0b\0" gives "a" and "b". Text after the last NUL is
// dropped, and a process whose file cannot be read gives an empty list.
std::vector<std::string> CommandLine(long long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string arg;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  return out;
}

}  // namespace ow::companion::testing
