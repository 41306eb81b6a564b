// ostrelo-sync-server: the reference sync service. See docs/sync-server.md.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/log.h"
#include "server/http_server.h"
#include "server/options.h"
#include "server/service.h"

namespace {

// Compared with the token's size in bytes; for a token from a file, that is after trailing
// whitespace is cut off.
constexpr size_t kMinAdminToken = 16;

// A given path wins over the environment variable. An unset variable yields an empty token, not an
// error; main decides whether an empty one will do.
ow::Result<std::string> ReadAdminToken(const std::string& path) {
  if (path.empty()) {
    const char* env = std::getenv("OSTRELO_ADMIN_TOKEN");
    return std::string(env ? env : "");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ow::Error::Plain("cannot read the admin token file");
  // The mask keeps the group and other bits: 0640 & 077 is 040 and is refused, 0600 & 077 is 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    return ow::Error::Plain("the admin token file must not be readable by others (chmod 600)");
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Catches a failed open. An empty file sets the fail bit on `ss`, not on `in`, so it gets
  // through as an empty token.
  if (!in) return ow::Error::Plain("cannot read the admin token file");
  std::string token = ss.str();
  // Editors and echo leave a newline at the end. The cast matters because isspace is undefined for
  // negative char values.
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
    token.pop_back();
  }
  return token;
}

int Fail(const std::string& message) {
  std::cerr << "ostrelo-sync-server: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ow::Result<ow::server::CommandLine> cl = ow::server::ParseCommandLine(args);
  if (!cl.ok()) {
    std::cerr << "ostrelo-sync-server: " << cl.error().message() << "\n" << ow::server::UsageText();
    return 2;
  }
  if (cl->help) {
    std::cout << ow::server::UsageText();
    return 0;
  }
  ow::Result<std::string> admin_token = ReadAdminToken(cl->admin_token_file);
  if (!admin_token.ok()) return Fail(admin_token.error().message());
  if (!cl->admin_listen.empty() && admin_token->size() < kMinAdminToken) {
    return Fail(
        "--admin-listen needs an admin token of at least 16 characters "
        "(--admin-token-file or OSTRELO_ADMIN_TOKEN)");
  }

  // Signals are taken by sigwait below, never by a handler on a random thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask, so it has to be set before the service and the server start
  // theirs; otherwise a signal could end the process instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  ow::platform::Logger log(ow::platform::StderrSink("ostrelo-sync-server"),
                           "studio.zarvik.ostrelo.sync-server", "server");
  ow::server::ServiceOptions options;
  options.db_path = cl->db;
  options.sync_origin = cl->sync_origin;
  while (options.sync_origin.ends_with("/")) options.sync_origin.pop_back();
  options.admin_token = *admin_token;
  options.network_config = cl->network_config;
  options.peer_key = cl->peer_key;
  auto service = ow::server::Service::Open(options, log);
  if (!service.ok()) return Fail(service.error().message());

  ow::server::HttpServerOptions http;
  http.listen = cl->listen;
  http.admin_listen = cl->admin_listen;
  http.keep_alive = std::chrono::seconds(cl->keep_alive_seconds);
  // Declared after `service`, so it is destroyed first on each return path, as the server must not
  // outlive what it calls.
  auto server = ow::server::HttpServer::Start(service->get(), http);
  if (!server.ok()) return Fail(server.error().message());

  std::cout << "listen " << (*server)->port() << "\n";
  if (!cl->admin_listen.empty()) std::cout << "admin " << (*server)->admin_port() << "\n";
  // Output to a pipe is block-buffered; without the flush a parent process waiting for the port
  // would see nothing.
  std::cout.flush();
  log.Info("listening on port " + std::to_string((*server)->port()));

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log.Info(std::string("shutting down on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  (*server)->Close();
  // Runs after the server's Close, which lets in-flight calls into the service finish. A failure
  // here makes the exit status 1.
  if (auto r = (*service)->Close(); !r.ok()) return Fail(r.error().message());
  log.Info("stopped");
  return 0;
}
