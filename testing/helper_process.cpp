/*
 * Drives a child process by writing JSON request lines to its input and reading its output line by
 * line, and exchanges files with it through the widget directory. Status and connect requests
 * carry a numbered id and wait in one skip-until-match reader, so lines passed over on the way are
 * gone for later callers and remain only in the transcript. Start has to come first: without a
 * child, requests and reads return a null value. Snapshot reads and command files need only the
 * directory, whether or not a child runs.
 */
#include "testing/helper_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "json/ids.h"
#include "platform/credentials.h"

namespace ow::testing {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// A file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Clamped so that a deadline already past gives a zero wait, not a negative one.
milliseconds Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

// A JSON string literal of `s` (the texts here are plain ASCII).
std::string Quote(const std::string& s) { return json::ToJSON(json::Value::OfString(s)); }

}  // namespace

HelperProcess::HelperProcess(std::string binary, const fs::path& root, const std::string& name,
                             std::vector<std::string> env)
    : binary_(std::move(binary)),
      data_(root / name / "data"),
      widgets_(root / name / "widgets"),
      log_(root / (name + ".log")),
      env_(std::move(env)) {}

Result<void> HelperProcess::Start() {
  OW_ASSIGN_OR_RETURN(child_, helper::ChildProcess::Start({binary_, "--data-dir", data_.string(),
                                                           "-widget-dir=" + widgets_.string()},
                                                          env_, log_.string()));
  return Ok();
}

// Also returns -1 when no child is running. The handle is dropped even after a time-out, so
// running() is false afterwards either way.
int HelperProcess::Stop() {
  if (!child_) return -1;
  child_->CloseInput();
  std::optional<int> status = child_->Wait(std::chrono::seconds(30));
  child_.reset();
  return status.value_or(-1);
}

void HelperProcess::Kill(int sig) {
  if (!child_) return;
  child_->Kill(sig);
  (void)child_->Wait(std::chrono::seconds(30));
  child_.reset();
}

json::Value HelperProcess::Next(milliseconds timeout) {
  if (!child_) return json::Value();
  std::optional<std::string> line = child_->ReadLine(timeout);
  if (!line) return json::Value();
  // Recorded before parsing, so a line that is not JSON still grows `lines_` while a time-out does
  // not. NextWhere relies on this to tell the two null results apart.
  lines_.push_back(*line);
  Result<json::Value> v = json::Value::Parse(*line);
  return v.ok() ? *v : json::Value();
}

json::Value HelperProcess::NextWhere(const std::string& key, const std::string& value,
                                     milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const size_t before = lines_.size();
    // Each read gets only the time left, so unrelated lines cannot stretch the total: 18 seconds
    // into a 20-second wait, the next read gets 2.
    json::Value v = Next(Left(deadline));
    if (v.is_null()) {
      if (lines_.size() == before) break;  // time-out, or the output ended
      continue;                            // a line that is not JSON
    }
    const json::Value* m = v.Find(key);
    // Only a string matches: a search for "7" passes over a line whose member is the number 7.
    if (m != nullptr && m->is_string() && m->as_string() == value) return v;
  }
  return json::Value();
}

// `id` must be the one inside `body`. Nothing checks this, and a mismatch ends in a null value
// after the wait.
json::Value HelperProcess::Request(const std::string& id, const std::string& body) {
  if (!child_ || !child_->Write(body + "\n").ok()) return json::Value();
  return NextWhere("id", id);
}

json::Value HelperProcess::Status() {
  // The counter is shared with Connect and outlives a restart of the child, giving status-1, then
  // connect-2. A late answer to a request that timed out is therefore not taken for this one.
  const std::string id = "status-" + std::to_string(++requests_);
  return Request(id, R"({"id":)" + Quote(id) + R"(,"method":"status"})");
}

json::Value HelperProcess::Connect(const std::string& origin, const std::string& code) {
  const std::string id = "connect-" + std::to_string(++requests_);
  return Request(id, R"({"id":)" + Quote(id) + R"(,"method":"connect","origin":)" + Quote(origin) +
                         R"(,"code":)" + Quote(code) + "}");
}

// The deadline is checked between requests, so a Status call already waiting can run past it. A
// response without a boolean `confirmed` counts as not yet confirmed.
bool HelperProcess::WaitConfirmed(milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    json::Value r = Status();
    const json::Value* st = r.Find("status");
    const json::Value* confirmed = st == nullptr ? nullptr : st->Find("confirmed");
    if (confirmed != nullptr && confirmed->is_bool() && confirmed->as_bool()) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

helper::Snapshot HelperProcess::ReadSnapshot() const {
  Result<helper::Snapshot> s = helper::DecodeSnapshot(Slurp(widgets_ / "snapshot.json"));
  return s.ok() ? *s : helper::Snapshot{};
}

bool HelperProcess::WaitSnapshot(const std::function<bool(const helper::Snapshot&)>& pred,
                                 milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    // Tested before the deadline, so `pred` runs at least once even with a zero time-out. It must
    // cope with an empty snapshot, which it gets while the file is missing.
    if (pred(ReadSnapshot())) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

void HelperProcess::Tick(const std::string& id, const std::string& task, bool completed) const {
  fs::create_directories(widgets_ / "commands");
  const std::string text = R"({"version":1,"id":)" + Quote(id) +
                           R"(,"action":"complete","taskId":)" + Quote(task) + R"(,"completed":)" +
                           (completed ? "true" : "false") + R"(,"title":""})";
  // Written under a temporary name first, so that a half-written file never appears under the
  // `.json` name. The block below closes the stream, which flushes the text before the rename.
  const fs::path tmp = widgets_ / "commands" / ".tmp-write";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Using an `id` again replaces a command file of that name that is still there.
  fs::rename(tmp, widgets_ / "commands" / (id + ".json"));
}

std::string HelperProcess::Transcript() const {
  std::string seen;
  for (const std::string& l : lines_) seen += "\n  " + l;
  return seen;
}

bool HelperProcess::upgraded() const { return fs::exists(activation()); }

std::string CredentialStoreProblem() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return "no session bus";
  // A bus may start a keyring that stays locked: only a write shows whether
  // the helper could keep its secrets.
  platform::SecretServiceOptions options;
  options.service = "studio.zarvik.ostrelo.widgets.sync.probe";
  options.timeout = milliseconds(5000);
  std::unique_ptr<platform::CredentialStore> store = platform::SecretServiceStore(options);
  // A random name keeps probes that run at the same time from overwriting or removing each other's
  // entry.
  const std::string name = "probe-" + json::RandomHexID(8);
  if (Result<void> stored = store->Store(name, "probe"); !stored.ok()) {
    return stored.error().message();
  }
  (void)store->Remove(name);
  return "";
}

// The result points into `s`, so it is valid only while that snapshot lives and its task list is
// unchanged; keep the snapshot in a variable instead of passing a temporary. An unset list gives
// null, just like an unknown id.
const helper::Task* FindTask(const helper::Snapshot& s, const std::string& id) {
  if (!s.tasks) return nullptr;
  for (const helper::Task& t : *s.tasks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

}  // namespace ow::testing
