// A stand-in for the helper program in the companion's tests. It speaks the
// line protocol on stdin/stdout and misbehaves on request:
//   status      answers with the current status
//   sync        answers busy, then a "changed" event, then a "status" event
//   locale      records the locale and answers
//   connect     never answers (the test kills the process)
//   fail        answers with error "sync_failed"
//   chunked     answers in one-byte writes, then two lines in one write
//   garbage     prints undecodable lines, then answers
//   unknownid   prints a response for another id with a "changed" event, then answers
//   confirm     sets lastSuccessAt to the "at" parameter (authenticated and confirmed
//               unless "auth" is "false") and answers
//   die         exits with status 3 without answering
// Every received line is appended to $FAKE_HELPER_LOG, preceded at start by one
// line "start <args...>". With FAKE_HELPER_AUTH=false the helper starts out not
// authenticated.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

namespace {

std::string Member(const std::string& line, const std::string& name) {
  std::smatch m;
  std::regex re("\"" + name + "\":\"([^\"]*)\"");
  if (std::regex_search(line, m, re)) return m[1];
  return "";
}

long long g_at = 1000;
bool g_auth = true;

std::string Status(bool busy) {
  return std::string("{\"authenticated\":") + (g_auth ? "true" : "false") +
         ",\"workspace\":\"ws-1\",\"origin\":\"http://127.0.0.1:1\",\"confirmed\":true," +
         "\"lastSuccessAt\":" + std::to_string(g_at) + ",\"busy\":" + (busy ? "true" : "false") +
         ",\"tasks\":7}";
}

void Out(const std::string& s) { ::write(1, s.data(), s.size()); }

}  // namespace

int main(int argc, char** argv) {
  const char* auth = std::getenv("FAKE_HELPER_AUTH");
  if (auth && std::string(auth) == "false") g_auth = false;
  const char* log_path = std::getenv("FAKE_HELPER_LOG");
  std::ofstream log;
  if (log_path) log.open(log_path, std::ios::app);
  log << "start";
  for (int i = 1; i < argc; ++i) log << " " << argv[i];
  log << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    log << line << std::endl;
    const std::string id = Member(line, "id");
    const std::string method = Member(line, "method");
    const std::string head = "{\"id\":\"" + id + "\",\"status\":";
    if (method == "sync") {
      Out(head + Status(true) + "}\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Out("{\"event\":\"changed\",\"status\":" + Status(true) + "}\n");
      Out("{\"event\":\"status\",\"status\":" + Status(false) + "}\n");
    } else if (method == "connect") {
      // Hangs until killed.
    } else if (method == "fail") {
      Out(head + Status(false) + ",\"error\":\"sync_failed\"}\n");
    } else if (method == "chunked") {
      const std::string reply = head + Status(false) + "}\n";
      for (char c : reply) {
        Out(std::string(1, c));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      Out("{\"event\":\"changed\",\"status\":" + Status(false) + "}\n{\"event\":\"status\"," +
          "\"status\":" + Status(false) + "}\n");
    } else if (method == "garbage") {
      Out("not json\n{\"status\":{\"authenticated\":true}}\n\xff\xfe\n[]\n{\"id\":5}\n");
      Out(head + Status(false) + "}\n");
    } else if (method == "unknownid") {
      Out("{\"id\":\"NOPE\",\"event\":\"changed\",\"status\":" + Status(false) + "}\n");
      Out(head + Status(false) + "}\n");
    } else if (method == "confirm") {
      g_at = std::atoll(Member(line, "at").c_str());
      g_auth = Member(line, "auth") != "false";
      Out(head + Status(false) + "}\n");
    } else if (method == "die") {
      return 3;
    } else {
      Out(head + Status(false) + "}\n");
    }
  }
  return 0;
}
