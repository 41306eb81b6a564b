// ow-demo: the main job end to end. A private network of three node
// processes, a sync server on loopback that is a member of it with a fresh
// workspace, the helper started and driven as the companion drives it
// (connecting provisions the workspace and upgrades the helper to the
// private network), a tick dropped as a widget drops it, and an edit made on
// the server side that reaches the helper through the tree nodes, each shown
// as it reaches snapshot.json.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "helper/child_process.h"
#include "helper/recurrence.h"
#include "helper/snapshot.h"
#include "json/bind.h"
#include "json/ids.h"
#include "json/value.h"
#include "platform/files.h"
#include "platform/random.h"
#include "synccore/http.h"
#include "synccore/model.h"

namespace fs = std::filesystem;
using ow::helper::ChildProcess;
using ow::helper::Snapshot;
using ow::helper::Task;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Evaluated once, for standard output. When output goes to a pipe or a file, Dim and Bold return
// their text unchanged, so no escape sequences end up in a log.
const bool kColor = ::isatty(1);
std::string Dim(const std::string& s) { return kColor ? "\033[2m" + s + "\033[0m" : s; }
std::string Bold(const std::string& s) { return kColor ? "\033[1m" + s + "\033[0m" : s; }

void Step(const std::string& title) { std::cout << "\n" << Bold("== " + title) << "\n"; }

// A loopback port free for both TCP (yamux) and UDP (QUIC).
uint16_t FreePort() {
  // The kernel picks a TCP port, then the same number is tried for UDP. If UDP refuses it, both
  // sockets are closed and the loop starts again with a new port. They are also closed on success,
  // so that a node process can bind the port itself.
  for (;;) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address asks the kernel to choose; getsockname then writes the chosen
    // port back into the same struct.
    socklen_t len = sizeof a;
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The address now holds the real port, in network byte order, which is why the return converts
    // it with ntohs.
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
}

// Because it is [[noreturn]], callers can use a result straight after an `if (!r.ok()) Die(...)`
// check.
[[noreturn]] void Die(const std::string& message) {
  std::cerr << "demo: " << message << "\n";
  std::exit(1);
}

// Works in UTC, where adding 86400 seconds per day moves the date by exactly one day. On
// 2024-05-10, Today(-2) gives "2024-05-08" and Today(7) gives "2024-05-17".
std::string Today(int offset_days) {
  std::time_t t = std::time(nullptr) + offset_days * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The admin API of the sync server.
class Admin {
 public:
  Admin(std::string origin, std::string token) : origin_(std::move(origin)), token_(token) {}
  // Returns only for a parsed answer with status 200. A transport error, another status or a body
  // that is not JSON ends the demo through Die, so callers go straight to the fields they need.
  ow::json::Value Call(const std::string& name, const std::string& body) {
    ow::synccore::HttpRequest req;
    req.method = "POST";
    req.url = origin_ + "/admin/v1/" + name;
    // The token has to be the one Run wrote to the server's admin-token file.
    req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    req.body = body;
    auto r = http_.Do(ow::Context::Background(), req);
    if (!r.ok()) Die("admin " + name + ": " + r.error().message());
    if (r->status != 200) Die("admin " + name + ": " + std::to_string(r->status) + " " + r->body);
    auto v = ow::json::Value::Parse(r->body);
    if (!v.ok()) Die("admin " + name + ": " + v.error().message());
    return *v;
  }

 private:
  std::string origin_, token_;
  ow::synccore::CurlClient http_;
};

// Builds one write to one field of a record, under a new UUID. The value is text whatever the
// field holds: "3" for a priority, "true" for completed, encoded JSON for tags or a recurrence.
// `replaces` lists the ids of the values this write supersedes and stays empty for a new record.
ow::synccore::Operation Op(const std::string& record, const std::string& kind,
                           const std::string& field, const std::string& value,
                           std::vector<ow::SharedText> replaces = {}) {
  return {ow::json::NewUUID(), record, kind, field, value, std::move(replaces), std::nullopt};
}

// A weekly task due on 2024-05-10 without a time reads "[ ] Water the plants  due 2024-05-10
// (weekly)". Empty fields add nothing, and a task with a parent ends with the first 8 characters
// of the parent's id.
std::string Describe(const Task& t) {
  std::string line = std::string(t.completed ? "[x] " : "[ ] ") + t.title;
  if (!t.due_date.empty()) line += "  due " + t.due_date;
  if (!t.due_time.empty()) line += " " + t.due_time;
  if (t.recurrence) line += "  (" + t.recurrence->frequency + ")";
  if (!t.parent_id.empty()) line += Dim("  next of " + t.parent_id.substr(0, 8));
  return line;
}

// Read errors are not reported separately: the text stays empty and goes to the decoder. A
// decoding failure prints "(none)" and the demo carries on.
void ShowSnapshot(const fs::path& file) {
  std::string text;
  if (auto r = ow::platform::PosixFiles().ReadFile(file); r.ok()) text = *r;
  auto s = ow::helper::DecodeSnapshot(text);
  if (!s.ok()) {
    std::cout << "   snapshot.json: (none)\n";
    return;
  }
  // The task and tag lists can be absent from a decoded snapshot; an absent list counts as 0 here
  // and is skipped below.
  std::cout << "   snapshot.json: revision " << s->revision << ", locale " << s->locale << ", "
            << (s->tasks ? s->tasks->size() : 0) << " tasks, " << (s->tags ? s->tags->size() : 0)
            << " tags, " << text.size() << " bytes\n";
  if (s->tasks) {
    for (const Task& t : *s->tasks) std::cout << "     " << Describe(t) << "\n";
  }
}

// One helper line, shortened for reading: what it is and the status in brief.
std::string Summarize(const std::string& line) {
  // A line that is not JSON is shown whole, as it came.
  auto v = ow::json::Value::Parse(line);
  if (!v.ok()) return line;
  std::string out;
  if (const auto* id = v->Find("id")) out += "answer to " + id->as_string();
  if (const auto* e = v->Find("event")) out += "event \"" + e->as_string() + "\"";
  if (const auto* st = v->Find("status")) {
    // A missing flag counts as false, so the status may leave out any of these. The "tasks" count
    // has no such check and must be present in each status, as "workspace" must be once
    // "authenticated" is true.
    auto flag = [&](const char* name) { return st->Find(name) && st->Find(name)->as_bool(); };
    out += ": ";
    out += flag("authenticated")
               ? "connected to " + st->Find("workspace")->as_string().substr(0, 12) + "..."
               : "not connected";
    out += ", " + std::to_string(st->Find("tasks")->as_int()) + " tasks";
    if (flag("busy")) out += ", syncing";
    if (flag("confirmed")) out += ", confirmed";
    if (const auto* err = st->Find("error")) out += ", error " + err->as_string();
  }
  if (const auto* err = v->Find("error")) out += " -> error " + err->as_string();
  // The raw line follows on a second row. Up to 160 bytes are shown in full; a longer line is cut
  // to 157 bytes plus three dots, 160 again.
  return out + "\n      " + Dim(line.size() > 160 ? line.substr(0, 157) + "..." : line);
}

// Owns the child processes and the temporary directory of one run. Run fills the members step by
// step and later steps rely on them: the admin client needs the server's port, and the helper
// needs the workspace and its code. The destructor stops the children and deletes the directory.
class Demo {
 public:
  ~Demo() { Cleanup(); }

  void Run(const std::string& helper_bin, const std::string& server_bin,
           const std::string& node_bin) {
    char tmpl[] = "/tmp/ostrelo-demo-XXXXXX";
    // mkdtemp replaces the X characters in tmpl with the name it created. root_ is set only after
    // that, so an empty root_ tells Cleanup there is nothing to delete.
    if (::mkdtemp(tmpl) == nullptr) Die("cannot make a temporary directory");
    root_ = tmpl;
    widgets_ = root_ / "OstreloWidget";
    data_ = root_ / "Ostrelo Widgets";

    Step("0. A private sync network: three ostrelo-sync-node processes");
    std::string init = node_bin + " init-network --dir '" + (root_ / "net").string() + "'";
    std::vector<uint16_t> node_ports;
    for (const char* roles : {"coordinator,consensus", "tree", "tree"}) {
      node_ports.push_back(FreePort());
      init += std::string(" ") + roles + "@127.0.0.1:" + std::to_string(node_ports.back());
    }
    if (std::system((init + " > /dev/null").c_str()) != 0) Die("init-network failed");
    const fs::path network = root_ / "net" / "network.yaml";
    // Node directories count from 1, unlike node_ports. Each process gets its own configuration
    // and log file.
    for (int i = 1; i <= 3; ++i) {
      const fs::path node = root_ / "net" / ("node-" + std::to_string(i));
      auto started = ChildProcess::Start({node_bin, "--config", (node / "node.yaml").string()}, {},
                                         (node / "stderr.log").string());
      if (!started.ok()) Die(started.error().message());
      nodes_.push_back(std::move(started).value());
    }
    std::cout << "   coordinator+consensus on port " << node_ports[0] << ", tree nodes on "
              << node_ports[1] << " and " << node_ports[2] << Dim(" (yamux and QUIC)") << "\n";

    Step("1. Sync server on loopback, a member of the private network");
    std::string admin_token = ow::platform::RandomHex(ow::platform::SystemRandom(), 24);
    fs::create_directories(root_ / "server");
    // The file must exist before the server starts, since the server is given only its path. Admin
    // later sends the same string.
    if (!ow::platform::WriteAtomic(ow::platform::PosixFiles(), root_ / "server" / "admin-token",
                                   admin_token)
             .ok()) {
      Die("cannot write the admin token");
    }
    // Both listeners ask for port 0, so the ports are known only from the lines the server prints
    // once it is up.
    auto server =
        ChildProcess::Start({server_bin, "--db", (root_ / "server" / "sync.sqlite").string(),
                             "--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0",
                             "--admin-token-file", (root_ / "server" / "admin-token").string(),
                             "--keep-alive-seconds", "5", "--network-config", network.string(),
                             "--peer-key", (root_ / "server" / "peer.key").string()},
                            {}, (root_ / "server.log").string());
    if (!server.ok()) Die(server.error().message());
    server_ = std::move(server).value();
    std::string port, admin_port;
    // Two lines are read, in either order, with up to 20 seconds for each. The prefix is cut off:
    // "listen 41234" leaves "41234", which completes the origin below.
    for (int i = 0; i < 2; ++i) {
      auto line = server_->ReadLine(seconds(20));
      if (!line) Die("the sync server did not start; see its log");
      if (line->rfind("listen ", 0) == 0) port = line->substr(7);
      if (line->rfind("admin ", 0) == 0) admin_port = line->substr(6);
    }
    origin_ = "http://127.0.0.1:" + port;
    std::cout << "   ostrelo-sync-server at " << origin_
              << Dim(" (admin API on port " + admin_port + ")") << "\n";
    admin_ = std::make_unique<Admin>("http://127.0.0.1:" + admin_port, admin_token);

    Step("2. A fresh workspace with sample tasks and tags");
    // The answer is a temporary, but workspace_ takes its own copy of the string before the
    // statement ends.
    workspace_ =
        admin_->Call("workspaces", R"({"users":["alice"]})").Find("workspace")->as_string();
    std::cout << "   workspace " << workspace_.substr(0, 16) << "... for user alice\n";
    const std::string home = "tag-home-00000000001", work = "tag-work-00000000001";
    water_ = "task-water-plants-0001";
    report_ = "task-weekly-report-001";
    // Dates are relative to the current UTC day, so the mix of overdue, due and undated tasks is
    // the same whenever the demo runs. Each recurrence is anchored on its task's due date, which
    // puts the next weekly date of the first task at Today(7).
    std::vector<ow::synccore::Operation> ops = {
        Op(home, "tag", "name", "Home"),
        Op(home, "tag", "color", "#2E7D32"),
        Op(home, "tag", "icon", "house"),
        Op(work, "tag", "name", "Work"),
        Op(water_, "task", "title", "Water the plants"),
        Op(water_, "task", "dueDate", Today(0)),
        Op(water_, "task", "recurrence",
           R"({"frequency":"weekly","interval":1,"anchor":")" + Today(0) + R"("})"),
        Op(water_, "task", "tags", R"([")" + home + R"("])"),
        Op(water_, "task", "checklist",
           R"([{"id":"c1","title":"Ferns","completed":true},{"id":"c2","title":"Cactus","completed":false}])"),
        Op(report_, "task", "title", "Send the weekly report"),
        Op(report_, "task", "dueDate", Today(-2)),
        Op(report_, "task", "dueTime", "17:00"),
        Op(report_, "task", "priority", "3"),
        Op(report_, "task", "recurrence",
           R"({"frequency":"monthly","interval":1,"anchor":")" + Today(-2) + R"("})"),
        Op(report_, "task", "tags", R"([")" + work + R"("])"),
        Op("task-renew-passport01", "task", "title", "Renew passport"),
        Op("task-renew-passport01", "task", "dueDate", Today(-5)),
        Op("task-call-the-bank-01", "task", "title", "Call the bank"),
        Op("task-call-the-bank-01", "task", "dueDate", Today(0)),
        Op("task-call-the-bank-01", "task", "dueTime", "9:30"),
        Op("task-read-a-book-0001", "task", "title", "Read a book"),
        Op("task-plan-holiday-001", "task", "title", "Plan the holiday"),
        Op("task-plan-holiday-001", "task", "completed", "true")};
    // Encode supplies the whole JSON array, so it is spliced in without quotes.
    std::string body = R"({"workspace":")" + workspace_ + R"(","user":"alice","operations":)" +
                       ow::json::Encode(ops) + "}";
    admin_->Call("operations", body);
    std::cout << "   6 tasks (2 recurring, due today, overdue, undated, one done) and 2 tags\n";
    std::string code =
        admin_->Call("codes", R"({"workspace":")" + workspace_ + R"(","user":"alice"})")
            .Find("code")
            ->as_string();
    std::cout << "   sign-in code for alice: " << code << "\n";

    Step("3. The helper, started as the companion starts it");
    auto helper = ChildProcess::Start({helper_bin, "--data-dir", data_.string(), "--widget-dir",
                                       widgets_.string(), "--platform", "linux"},
                                      {}, (root_ / "helper.log").string());
    if (!helper.ok()) Die(helper.error().message());
    helper_ = std::move(helper).value();
    // Waits for a line that is a status event and also carries a status object. As with every
    // ShowLines call here, running out of time is not fatal and the demo goes on.
    ShowLines(seconds(5), [](const std::string& l) {
      return l.find("\"status\":{") != std::string::npos &&
             l.find("\"event\":\"status\"") != std::string::npos;
    });
    Send(R"({"id":"1","method":"locale","locale":"en"})");
    ShowLines(seconds(5), IsResponse("1"));

    Step("4. Connect the workspace with the code");
    // The wait ends at the first status event, not at the answer to request 2.
    Send(R"({"id":"2","method":"connect","origin":")" + origin_ + R"(","code":")" + code + R"("})");
    ShowLines(seconds(30), IsEvent("status"));
    ShowSnapshot(widgets_ / "snapshot.json");
    const fs::path activation = data_ / "sync-v1" / "native-active.json";
    // The upgrade is detected by its file. Polling stops after 100 rounds of 50 ms, about 5
    // seconds, and the message below then reports that the helper is still on HTTP.
    for (int i = 0; i < 100 && !fs::exists(activation); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    std::cout << "   "
              << (fs::exists(activation)
                      ? "upgraded to the private network for good (sync-v1/native-active.json); "
                        "from now on the helper syncs through the tree nodes"
                      : "still on HTTP: the upgrade to the private network did not happen")
              << "\n";

    Step("5. Tick \"Water the plants\" in a widget");
    fs::create_directories(widgets_ / "commands");
    long long now_ms = std::chrono::duration_cast<milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The same id goes into the file name, after the time in milliseconds, and into the command
    // itself.
    std::string id = ow::json::NewUUID();
    std::string name = std::to_string(now_ms) + "-" + id + ".json";
    std::string command = R"({"version":1,"id":")" + id + R"(","action":"complete","taskId":")" +
                          water_ + R"(","completed":true,"title":""})";
    if (!ow::platform::WriteAtomic(ow::platform::PosixFiles(), widgets_ / "commands" / name,
                                   command)
             .ok()) {
      Die("cannot write the command file");
    }
    std::cout << "   commands/" << name << "\n   " << Dim(command) << "\n";
    // Timing starts once the command file is written. If no "changed" event comes, the figure
    // printed is the 10-second limit rather than the time the tick took.
    auto start = std::chrono::steady_clock::now();
    ShowLines(seconds(10), IsEvent("changed"));
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << "   applied and in snapshot.json after " << took.count() << " ms; the file is "
              << (fs::exists(widgets_ / "commands" / name) ? "still there" : "gone") << "\n";
    ShowSnapshot(widgets_ / "snapshot.json");
    // The successor's id is derived, not random: the name is the task's id, a colon and the due
    // date one week on, such as "task-water-plants-0001:2024-05-17".
    std::string successor = ow::helper::NameUUID(water_ + ":" + Today(7));
    std::cout << "   successor " << successor << " = nameUUID(\"" << water_ << ":" << Today(7)
              << "\")\n";
    // Reads on to the next status event, so that the lines caused by the tick are shown under this
    // step and not mistaken for the effects of the server edit.
    ShowLines(seconds(10), IsEvent("status"));

    Step("6. Someone edits a task on the server");
    ow::json::Value records = admin_->Call("records", R"({"workspace":")" + workspace_ + R"("})");
    // A field holds a list of values, each with its own id. The ids of all current titles of the
    // report are collected so that the new title names everything it supersedes.
    std::vector<ow::SharedText> replaces;
    for (const auto& r : records.Find("records")->as_array()) {
      if (r.Find("id")->as_string() != report_) continue;
      for (const auto& v : r.Find("fields")->Find("title")->as_array()) {
        replaces.push_back(v.Find("id")->as_string());
      }
    }
    admin_->Call("operations",
                 R"({"workspace":")" + workspace_ + R"(","user":"alice","operations":)" +
                     ow::json::Encode(std::vector<ow::synccore::Operation>{Op(
                         report_, "task", "title", "Send the weekly report to Claire", replaces)}) +
                     "}");
    std::cout << "   title of the weekly report changed by alice's web app\n";
    // Nothing was sent to the helper for this edit; the event shows that the change arrived
    // through sync.
    ShowLines(seconds(15), IsEvent("changed"));
    ShowSnapshot(widgets_ / "snapshot.json");

    const char* render = "src/widgethost/demo-render.sh";
    fs::path script = fs::path(OW_SOURCE_DIR) / render;
    // This step is left out when the script is not in the source tree, and a failing script is
    // reported without ending the demo.
    if (fs::exists(script)) {
      Step("7. The widget host renders the snapshot");
      fs::path out = fs::path(OW_BINARY_DIR) / "demo" / "out";
      std::string cmd = "'" + script.string() + "' '" + std::string(OW_BINARY_DIR) + "' '" +
                        widgets_.string() + "' '" + out.string() + "'";
      // The script writes to the same standard output. Without the flush, the buffered step
      // heading could appear after the script's own lines.
      std::cout.flush();
      // The result is the raw wait status, so on Linux a script that exits with 1 is reported as
      // 256.
      int rc = std::system(cmd.c_str());
      std::cout << "   "
                << (rc == 0 ? "rendered into " + out.string()
                            : std::string(render) + " failed (" + std::to_string(rc) + ")")
                << "\n";
    }

    Step("Done");
    // Closing its input is how the helper is asked to exit. Without a status after 30 seconds, -1
    // is printed. helper_ stays set, so Cleanup calls CloseInput and Wait on it a second time.
    helper_->CloseInput();
    auto status = helper_->Wait(seconds(30));
    std::cout << "   helper exited with status " << status.value_or(-1)
              << " after its standard input closed\n";
  }

 private:
  using LinePred = std::function<bool(const std::string&)>;
  // A plain text search, which relies on the helper writing JSON without spaces around the colon.
  // The name is captured by value because the predicate outlives the argument.
  static LinePred IsEvent(const std::string& e) {
    return [e](const std::string& l) {
      return l.find("\"event\":\"" + e + "\"") != std::string::npos;
    };
  }
  // Matches only at the start of the line, so "id" has to be the first member of the answer.
  static LinePred IsResponse(const std::string& id) {
    return [id](const std::string& l) { return l.rfind("{\"id\":\"" + id + "\"", 0) == 0; };
  }

  // Requests are one JSON object per line, and the newline is added here. The helper must already
  // be running.
  void Send(const std::string& line) {
    std::cout << "   -> " << line << "\n";
    if (!helper_->Write(line + "\n").ok()) Die("the helper stopped");
  }
  // Prints helper lines until one matches `until` (or the time runs out).
  void ShowLines(milliseconds timeout, const LinePred& until) {
    // The deadline is fixed once, so the timeout covers the whole wait, however many lines arrive.
    // With 5 seconds allowed and a line after 2, the next read gets 3.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        std::cout << Dim("   (nothing more)") << "\n";
        return;
      }
      auto line = helper_->ReadLine(left);
      if (!line) {
        std::cout << Dim("   (nothing more)") << "\n";
        return;
      }
      std::cout << "   <- " << Summarize(*line) << "\n";
      // Comes before the test, so that a confirmation in the very line that ends the wait is
      // recorded too.
      RecordConfirmation(*line);
      if (until(*line)) return;
    }
  }

  // As the companion does: the time of the last confirmed sync goes to
  // "last-confirmed" for the widgets.
  void RecordConfirmation(const std::string& line) {
    auto v = ow::json::Value::Parse(line);
    if (!v.ok() || v->Find("status") == nullptr) return;
    const ow::json::Value* st = v->Find("status");
    if (st->Find("confirmed") == nullptr || !st->Find("confirmed")->as_bool()) return;
    // A confirmed status must carry "lastSuccessAt". Zero or a negative value writes nothing and
    // leaves an earlier file as it is.
    int64_t at = st->Find("lastSuccessAt")->as_int();
    if (at > 0) {
      (void)ow::platform::WriteAtomic(ow::platform::PosixFiles(), widgets_ / "last-confirmed",
                                      std::to_string(at));
    }
  }

  // The order matters: the helper syncs with the server and the nodes, and the server is a member
  // of the nodes' network, so each is stopped before what it depends on. The directory goes last
  // because the children keep their data and logs in it. Children that were not started are
  // skipped.
  void Cleanup() {
    if (helper_) {
      helper_->CloseInput();
      helper_->Wait(seconds(10));
      helper_.reset();
    }
    if (server_) {
      server_->Kill(SIGTERM);
      server_->Wait(seconds(30));
      server_.reset();
    }
    for (auto& node : nodes_) {
      node->Kill(SIGTERM);
      node->Wait(seconds(10));
    }
    nodes_.clear();
    if (!root_.empty()) {
      // The error_code overload reports failure without throwing, which matters because this runs
      // from the destructor.
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  // Everything lives under root_. widgets_ is the directory shared with the helper (snapshot.json,
  // commands, last-confirmed), and data_ is the helper's own.
  fs::path root_, widgets_, data_;
  std::string origin_, workspace_, water_, report_;
  std::unique_ptr<ChildProcess> server_, helper_;
  // In start order, node-1 first; Cleanup stops them in the same order.
  std::vector<std::unique_ptr<ChildProcess>> nodes_;
  std::unique_ptr<Admin> admin_;
};

}  // namespace

// The three program paths are fixed at build time. The demo object is destroyed on return, which
// stops the children; a failed step exits with status 1 through Die instead.
int main() {
  Demo demo;
  demo.Run(OW_HELPER_BINARY, OW_SERVER_BINARY, OW_SYNC_NODE_BINARY);
  return 0;
}
