// Arbitrary bodies for every sync API call and admin call of a real service
// (temporary database, one workspace, a signed-in token). Nothing may crash,
// and every answer must be JSON with a status the API documents.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "json/bind.h"
#include "json/value.h"
#include "server/service.h"
#include "server/wire.h"

namespace {

using ow::server::Request;
using ow::server::Service;

// Built once and shared by all inputs of the process: the service under test and the two tokens
// that its two sets of calls need.
struct Setup {
  std::unique_ptr<Service> service;
  std::string token;
  // Make gives this to the service as its option, and each admin request sends the same value back
  // as its bearer token.
  std::string admin = "fuzz-admin-token-0123456789";
};

// Each answer feeds the next request: the new workspace's name goes into the request for a code,
// and that code into the login that yields the token.
Setup* Make() {
  auto* s = new Setup();
  // The process id in the name keeps fuzzers that run side by side from sharing a database.
  std::string dir =
      std::filesystem::temp_directory_path() / ("ow-fuzz-server-" + std::to_string(::getpid()));
  // Process ids are reused, so a directory left by an earlier run has to go before the service
  // opens its file there.
  std::filesystem::remove_all(dir);
  ow::server::ServiceOptions o;
  o.db_path = dir + "/s.sqlite";
  o.admin_token = s->admin;
  s->service = std::move(Service::Open(o, ow::platform::Logger()).value());
  // Hands back only the body; a refused request shows up when the caller decodes it and takes the
  // value.
  auto admin = [&](std::string name, std::string body) {
    Request r{"POST", "/admin/v1/" + name, {{"Authorization", "Bearer " + s->admin}}, body, true};
    return s->service->HandleAdmin(r).body;
  };
  auto ws = ow::json::Decode<ow::server::CreateWorkspaceResponse>(
                admin("workspaces", "{\"users\":[\"u\"]}"))
                .value();
  auto code = ow::json::Decode<ow::server::IssueCodeResponse>(
                  admin("codes", "{\"workspace\":\"" + ws.workspace + "\",\"user\":\"u\"}"))
                  .value();
  // Sent without an Authorization header, as the token is what this call is about to return.
  Request login{"POST", "/api/v1/login", {}, "{\"code\":\"" + code.code + "\"}", false};
  s->token =
      ow::json::Decode<ow::server::LoginResponse>(s->service->HandleApi(login).body).value().token;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One service serves the whole run, so what an input changes in it stays for later inputs, and a
  // crash may depend on the ones before.
  static Setup* s = Make();
  // Without a first byte there is nothing to pick a call with, and size - 1 below would wrap
  // around.
  if (size == 0) return 0;
  static const char* kApi[] = {"sync", "checkpoint", "native", "login"};
  static const char* kAdmin[] = {"codes", "revoke", "operations", "records"};
  // The top bit chooses admin or sync API and the low two bits the call: 0x82 is admin
  // "operations", 0x01 is "checkpoint". The other bits are ignored.
  uint8_t pick = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  ow::server::Reply reply;
  if (pick & 0x80) {
    // "workspaces" is left out: each call would grow the database.
    Request r{"POST",
              std::string("/admin/v1/") + kAdmin[pick & 3],
              {{"Authorization", "Bearer " + s->admin}},
              body,
              true};
    reply = s->service->HandleAdmin(r);
  } else {
    Request r{"POST",
              std::string("/api/v1/") + kApi[pick & 3],
              {{"Authorization", "Bearer " + s->token}},
              body,
              false};
    reply = s->service->HandleApi(r);
  }
  if (!ow::json::Value::Parse(reply.body).ok()) std::abort();
  // Passes 200 and 400 to 500 inclusive; a 204, a 302 or a 503 would abort.
  if (reply.status != 200 && (reply.status < 400 || reply.status > 500)) std::abort();
  return 0;
}
