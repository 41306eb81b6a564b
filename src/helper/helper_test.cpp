/*
 * Exercises a helper end to end against an in-memory client and a temporary directory, with no
 * network. The fixture opens the helper with a transport that hands out a FakeClient; a test then
 * sets records or drops command files, drives the helper with Refresh, ApplyCommands, StartSync or
 * Handle, and checks the emitted lines, the files on disk and the batches the client received.
 * Records are mostly set without a signal and the intake period is one hour, so the test's own
 * calls decide when work happens. Sync runs in the background, so tests wait for its event lines
 * before they look at its results.
 */
#include "helper/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "base/signal.h"
#include "helper/commands.h"
#include "helper/test_records.h"
#include "json/value.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::helper {
namespace {

using ::ow::testing::HasMessage;
using ::ow::testing::IsOk;
using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
namespace fs = std::filesystem;

// An in-memory transport: records change only through Apply or Set; Sync
// and Check succeed unless told otherwise and may be held at a gate.
class FakeClient : public SyncClient {
 public:
  // Only the code "GOOD" signs in. A refusal returns before state_ is touched, so an earlier
  // sign-in and its records stay as they were.
  Result<void> Connect(const Context&, const std::string& origin,
                       const std::string& code) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Plain("client closed");
    if (code != "GOOD") return Error::Coded("invalid_code");
    state_.authenticated = true;
    state_.origin = origin;
    state_.workspace = "ws";
    return Ok();
  }
  Result<synccore::ClientState> View() override {
    std::lock_guard lock(mu_);
    ++views_;
    if (closed_) return Error::Plain("client closed");
    return state_;
  }
  // Both error checks come before the first change, so a failed batch leaves records and journal
  // alone and is not counted by batches().
  Result<void> Apply(const Context&, const std::vector<synccore::Operation>& ops) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Plain("client closed");
    if (apply_error_) return *apply_error_;
    for (const synccore::Operation& op : ops) {
      auto& records = state_.records;
      auto it = std::find_if(records.begin(), records.end(),
                             [&](const synccore::Record& r) { return r.id == op.record; });
      // An operation on an unknown record creates it, which is how a batch can add a new task.
      // push_back may move the vector's storage, so the iterator is taken afresh from the end.
      if (it == records.end()) {
        records.push_back(synccore::Record{op.record.str(), op.kind.str(), {}});
        it = records.end() - 1;
      }
      auto& versions = it->fields[op.field.str()];
      // Drops just the versions this operation says it replaces; others stay beside the new one.
      // With versions v1 and v2 and an operation replacing v1, the field ends up holding v2 and
      // the new version.
      std::erase_if(versions, [&](const synccore::Version& v) {
        return std::find(op.replaces->begin(), op.replaces->end(), v.id) != op.replaces->end();
      });
      versions.push_back(synccore::Version{op.id, op.value, "alice", op.source});
      std::sort(versions.begin(), versions.end(),
                [](const auto& a, const auto& b) { return a.id < b.id; });
      // Sorting moves records around, so no iterator is carried over to the next operation; each
      // one searches by id again.
      std::sort(records.begin(), records.end(),
                [](const auto& a, const auto& b) { return a.id < b.id; });
    }
    // Noted under the same lock as the changes, so a WithViewJournal visitor cannot see a changed
    // record whose note is still to come.
    for (const synccore::Operation& op : ops) journal_.Note(op.record);
    applied_batches_.push_back(ops);
    return Ok();
  }
  // With UseJournal(true), lends a journal of what Apply and NoteChanged
  // name, as the HTTP transport does; a record changed without a note is
  // then invisible to a helper that trusts the journal.
  Result<void> WithViewJournal(const JournalVisitor& visit) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Plain("client closed");
    synccore::ClientState state = state_;
    // The visitor gets a state without records and, separately, a reference to the live ones, so
    // nothing but the rest of the state needs its own copy. The reference holds just for the
    // visit. mu_ stays locked meanwhile, so a visitor that called back into a locking method of
    // this client would deadlock.
    state.records = {};
    visit(state, state_.records, use_journal_ ? &journal_ : nullptr);
    return Ok();
  }
  Result<void> Check(const Context& ctx) override { return Run(ctx, false); }
  Result<void> Sync(const Context& ctx) override { return Run(ctx, true); }
  bool WaitChange(const Context& ctx) override { return changes_.Wait(ctx); }
  // The client counts as closed even when close_error_ is returned. The notification releases a
  // Run held at the gate, whose condition also accepts closed_; without it a helper waiting for
  // that run could hang.
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changes_.Close();
    gate_cv_.notify_all();
    return close_error_ ? Result<void>(*close_error_) : Ok();
  }

  // Test controls.
  void SetRecords(std::vector<synccore::Record> records, bool signal = true) {
    {
      // Sorts by id, the order Apply also leaves, and marks the client signed in, so a test can
      // have a usable workspace without calling Connect.
      std::lock_guard lock(mu_);
      std::sort(records.begin(), records.end(),
                [](const auto& a, const auto& b) { return a.id < b.id; });
      state_.records = std::move(records);
      state_.authenticated = true;
      state_.workspace = "ws";
    }
    // Raised after the lock is released, so a woken waiter can read the records at once. With
    // signal false nobody is told, and the test chooses the moment of the refresh.
    if (signal) changes_.Raise();
  }
  void UseJournal(bool use) {
    std::lock_guard lock(mu_);
    use_journal_ = use;
  }
  // Records the note alone. Together with SetRecords, which notes nothing, it lets a test separate
  // a change from its announcement.
  void NoteChanged(const std::string& id) {
    std::lock_guard lock(mu_);
    journal_.Note(id);
  }
  void SetSyncError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    sync_error_ = std::move(e);
  }
  void SetApplyError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    apply_error_ = std::move(e);
  }
  void SetCloseError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    close_error_ = std::move(e);
  }
  // Releasing needs the notification, since a waiting Run looks at hold_ again only when woken.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    gate_cv_.notify_all();
  }
  int syncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  size_t batches() {
    std::lock_guard lock(mu_);
    return applied_batches_.size();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // The run is counted before it waits, so syncs() includes one still held. The error is read
  // after the gate, so a test can hold a run, call SetSyncError and then release it with that
  // result. A run released by Close returns sync_error_ or Ok, not "client closed".
  Result<void> Run(const Context& ctx, bool force) {
    std::unique_lock lock(mu_);
    if (closed_) return Error::Plain("client closed");
    force ? ++syncs_ : ++checks_;
    ctx.Wait(gate_cv_, lock, [&] { return !hold_ || closed_; });
    if (sync_error_) return *sync_error_;
    return Ok();
  }

  std::mutex mu_;
  std::condition_variable_any gate_cv_;
  synccore::ClientState state_;
  std::optional<Error> sync_error_, apply_error_, close_error_;
  std::vector<std::vector<synccore::Operation>> applied_batches_;
  bool closed_ = false;
  bool hold_ = false;
  int syncs_ = 0, checks_ = 0, views_ = 0;
  Signal changes_;
  synccore::ChangeJournal journal_;
  bool use_journal_ = false;
};

// Collects output lines; waits for them.
class Output {
 public:
  // The returned function keeps a pointer to this object, so the Output must outlive its use as a
  // writer. The line is copied because the view need not stay valid after the call.
  Helper::WriteFn Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // The next line, or "" after 5 s.
  std::string Next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !lines_.empty(); })) return "";
    std::string line = lines_.front();
    lines_.pop_front();
    return line;
  }
  // Unlike Next, it does not wait: it counts the lines that have arrived by now and not been
  // taken.
  size_t pending() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

// Also used as a bare statement to take a line off the queue and require that it is valid JSON. A
// timed-out Next gives "", which does not parse, so a missing line fails the test here.
json::Value Parse(const std::string& line) {
  Result<json::Value> v = json::Value::Parse(line);
  EXPECT_THAT(v, IsOk()) << line;
  return v.ok() ? *v : json::Value();
}

const std::string kTask = "task-0000000000000001";
const std::string kTask2 = "task-0000000000000002";

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenHelper(); }

  // May be called again after helper_.reset() to act out a restart on the same directories. Files
  // survive that, but the transport makes a new FakeClient, which starts signed out and empty
  // unless records_ was filled first.
  void OpenHelper() {
    HelperOptions o;
    o.data_dir = dir_ / "data";
    o.widget_dir = dir_ / "widgets";
    o.transport.open = [this](const fs::path& d,
                              const synccore::Config&) -> Result<std::shared_ptr<SyncClient>> {
      // Noted before the error check, so failed opens are listed too. On an error client_ keeps
      // pointing at the previous client.
      opened_dirs_.push_back(d);
      if (open_error_) return *open_error_;
      client_ = std::make_shared<FakeClient>();
      // Seeds the client before the helper gets hold of it, so the helper's first look already
      // finds a signed-in workspace.
      if (!records_.empty()) client_->SetRecords(records_, false);
      return std::shared_ptr<SyncClient>(client_);
    };
    o.transport.forget = [this](const fs::path& d) -> Result<void> {
      // A failing call is not listed, so forgotten_ holds the successful ones alone.
      if (forget_error_) return *forget_error_;
      forgotten_.push_back(d);
      return Ok();
    };
    // Returns the origin unchanged in place of a lookup, so connecting needs no network.
    o.discover = [](const Context&, const std::string& origin) { return origin; };
    o.intake_period = std::chrono::hours(1);  // tests run intake by hand
    Result<std::unique_ptr<Helper>> h = Helper::Open(std::move(o));
    ASSERT_THAT(h, IsOk());
    helper_ = std::move(h).value();
    helper_->SetOutput(out_.Writer());
  }

  fs::path Widgets() const { return dir_ / "widgets"; }
  fs::path Data() const { return dir_ / "data"; }
  fs::path Commands() const { return Widgets() / kCommandsDir; }

  // The arguments go into the JSON as they are, so they must not contain quotes or backslashes.
  // The name matters as well: its ending decides whether the file is taken, and its order decides
  // when.
  void DropCommand(const std::string& name, const std::string& id, const std::string& task,
                   bool completed = true) {
    fs::create_directories(Commands());
    WriteFile(Commands() / name, R"({"version":1,"id":")" + id +
                                     R"(","action":"complete","taskId":")" + task +
                                     R"(","completed":)" + (completed ? "true" : "false") + "}");
  }

  // Puts extra in both locale and origin, so one helper serves "locale" and "connect". The code
  // stays empty, so a connect that gets past the origin check is refused by FakeClient with
  // "invalid_code".
  Response Call(const std::string& method, const std::string& extra = "") {
    Request r;
    r.id = "1";
    r.method = method;
    r.locale = extra;
    r.origin = extra;
    return helper_->Handle(r);
  }

  // Members are destroyed in reverse order, so helper_ must stay last: its writer and transport
  // functions use out_, client_ and the lists above, and its files lie in dir_.
  TempDir dir_;
  std::vector<synccore::Record> records_;
  std::optional<Error> open_error_, forget_error_;
  std::shared_ptr<FakeClient> client_;
  std::vector<fs::path> opened_dirs_, forgotten_;
  Output out_;
  std::unique_ptr<Helper> helper_;
};

TEST_F(HelperTest, OpenNeedsBothDirectories) {
  HelperOptions o;
  o.data_dir = dir_ / "d";
  // The missing widget directory is noticed before anything is created, so a refused open leaves
  // no data directory behind.
  EXPECT_THAT(Helper::Open(o), HasMessage("data and widget directories are required"));
  EXPECT_FALSE(fs::exists(dir_ / "d"));
}

TEST_F(HelperTest, OpenCreatesPrivateDataDirAndSourceID) {
  // The mask keeps the nine permission bits and drops special ones such as setgid. What remains
  // must be 0700: everything for the owner, nothing for group or others.
  EXPECT_EQ(fs::status(Data()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string id = ReadFile(Data() / kSourceIDFile);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(ValidIdentifier(id));
  EXPECT_EQ(helper_->source(), (synccore::Source{id, "Widgets", "macos"}));
  EXPECT_EQ(opened_dirs_, std::vector<fs::path>{Data() / "sync-v1"});
}

// What a crash in the middle of a write left goes at the next start; what is
// young or not of our naming stays.
TEST_F(HelperTest, OpenRemovesOldLeftoversOfInterruptedWrites) {
  // Cleaning happens while opening, so the helper is closed first, the files are planted, and the
  // second open does the work.
  helper_.reset();
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  fs::create_directories(Data() / "sync-v1");
  fs::create_directories(Widgets());
  const fs::path stale[] = {Data() / ".tmp-0123456789abcdef", Widgets() / ".tmp-0123456789abcdef",
                            Data() / "sync-v1" / ".sync-0123456789abcdef"};
  // All but the first are as old as the stale files, so their name or place is what saves them:
  // the second lacks the plain hexadecimal ending, and a ".sync-" name counts in sync-v1 but not
  // directly in the data directory.
  const fs::path kept[] = {Widgets() / ".tmp-fedcba9876543210",  // young
                           Widgets() / ".tmp-settings.json-ab12", Data() / ".sync-0123456789abcdef",
                           Widgets() / "notes.json"};
  for (const fs::path& p : stale) {
    WriteFile(p, "partial");
    fs::last_write_time(p, old_time);
  }
  for (const fs::path& p : kept) {
    WriteFile(p, "keep");
    if (p != kept[0]) fs::last_write_time(p, old_time);
  }
  OpenHelper();
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(HelperTest, SourceIDIsKeptOnlyWhenItMatchesThePattern) {
  struct Case {
    std::string content;
    bool kept;
  };
  // These mark the edges of the pattern: 16 characters pass and 15 do not, capitals and dashes are
  // allowed, an underscore is not, and a trailing newline is refused rather than trimmed.
  const Case cases[] = {{std::string(16, '-'), true},
                        {"ABCdef0123456789-x", true},
                        {std::string(15, 'a'), false},
                        {"0123456789abcdef0123456789abcdef\n", false},
                        {"0123456789abcdef_", false}};
  for (const Case& c : cases) {
    helper_.reset();
    WriteFile(Data() / kSourceIDFile, c.content);
    OpenHelper();
    EXPECT_EQ(helper_->source().id == c.content, c.kept) << c.content;
    // Kept or replaced, the id in use must be what the file holds, or the next start would run
    // under a different source.
    EXPECT_EQ(ReadFile(Data() / kSourceIDFile), helper_->source().id);
  }
}

TEST_F(HelperTest, OpenFailsWhenTheTransportDoes) {
  helper_.reset();
  open_error_ = Error::Coded("identity_mismatch");
  // Built by hand because OpenHelper asserts that opening succeeds.
  HelperOptions o;
  o.data_dir = Data();
  o.widget_dir = Widgets();
  o.transport.open = [this](const fs::path&,
                            const synccore::Config&) -> Result<std::shared_ptr<SyncClient>> {
    return *open_error_;
  };
  EXPECT_THAT(Helper::Open(std::move(o)), ::ow::testing::HasCode("identity_mismatch"));
}

TEST_F(HelperTest, RefreshWritesOnlyChangesAndRepairsOnForce) {
  helper_->Refresh();  // not connected: nothing
  EXPECT_FALSE(fs::exists(Widgets() / kSnapshotFile));
  EXPECT_EQ(out_.pending(), 0u);

  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  helper_->Refresh();
  json::Value changed = Parse(out_.Next());
  EXPECT_EQ(changed.Find("event")->as_string(), "changed");
  EXPECT_EQ(changed.Find("status")->Find("tasks")->as_int(), 1);
  std::string first = ReadFile(Widgets() / kSnapshotFile);
  // The comma after the number keeps 10 or 11 from matching as 1.
  EXPECT_NE(first.find("\"revision\":1,"), std::string::npos);
  EXPECT_EQ(fs::status(Widgets()).permissions() & fs::perms::all, fs::perms::owner_all);

  helper_->Refresh();  // unchanged: no write, no event
  EXPECT_EQ(out_.pending(), 0u);

  // An ordinary refresh compares content and would not notice the missing file; the forced one at
  // the end of a sync does. Its "changed" line comes before the "status" line that ends the sync.
  fs::remove(Widgets() / kSnapshotFile);
  helper_->StartSync(true);  // the end of a sync forces a refresh
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "changed");
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "status");
  // The revision follows the content, not the number of writes, so the repaired file is identical
  // byte for byte.
  EXPECT_EQ(ReadFile(Widgets() / kSnapshotFile), first);  // same revision
}

// The file's identity: a rewrite renames a new file over it.
ino_t Inode(const fs::path& p) {
  // Returns 0 when the file cannot be found, which the caller rules out before comparing. An equal
  // inode later shows that no new file was renamed into place, even one with the same content.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(HelperTest, RefreshWithAJournalReadsOnlyWhatChangedAndRewritesNothingUnchanged) {
  client_->UseJournal(true);
  const std::string other = "ffffffffffffffff";
  client_->SetRecords(
      {testing::MakeTask(kTask, {{"title", "One"}}), testing::MakeTask(other, {{"title", "Two"}})},
      false);
  helper_->Refresh();  // the first projection reads everything
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "changed");
  const fs::path file = Widgets() / kSnapshotFile;
  const ino_t written = Inode(file);
  ASSERT_NE(written, 0u);
  // Works on a copy of the snapshot and expects tasks to be set, so it may be called only after
  // the first successful refresh.
  auto title_of = [&](const std::string& id) {
    const Snapshot snapshot = helper_->snapshot();
    for (const Task& t : *snapshot.tasks) {
      if (t.id == id) return t.title;
    }
    return std::string("(none)");
  };

  // A record changed behind the journal's back is not read again: the
  // refresh relies on the journal alone.
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}}),
                       testing::MakeTask(other, {{"title", "Two, unnoted"}})},
                      false);
  helper_->Refresh();
  EXPECT_EQ(out_.pending(), 0u);
  EXPECT_EQ(title_of(other), "Two");

  // A sync's forced refresh with nothing changed leaves the file alone...
  helper_->StartSync(true);
  // With no "changed" line before it, this shows that even a forced refresh trusts the journal:
  // the client still holds "Two, unnoted", while the snapshot keeps "Two" and revision 1.
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "status");
  EXPECT_EQ(Inode(file), written);
  EXPECT_EQ(helper_->snapshot().revision, 1);

  // ...and a noted change is projected and written.
  client_->NoteChanged(other);
  helper_->Refresh();
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "changed");
  EXPECT_EQ(title_of(other), "Two, unnoted");
  EXPECT_EQ(helper_->snapshot().revision, 2);
  EXPECT_EQ(ReadFile(file), FileJSON(helper_->snapshot()));

  // A file replaced from outside is repaired by the next forced refresh.
  WriteFile(file, "{}");
  helper_->StartSync(true);
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "changed");
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "status");
  EXPECT_EQ(ReadFile(file), FileJSON(helper_->snapshot()));
}

TEST_F(HelperTest, SnapshotWriteFailureIsReportedAndRetried) {
  fs::create_directories(Widgets());
  fs::create_directory(Widgets() / kSnapshotFile);  // a directory blocks the rename
  WriteFile(Widgets() / kSnapshotFile / "x", "");
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  helper_->Refresh();
  // A failed write must not advance the state: no event and still revision 0. That is why the next
  // refresh sees the same records as new and tries again.
  EXPECT_EQ(out_.pending(), 0u);
  EXPECT_EQ(helper_->CurrentStatus().error, "widget_write_failed");
  EXPECT_EQ(helper_->snapshot().revision, 0);
  fs::remove_all(Widgets() / kSnapshotFile);
  helper_->Refresh();
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "changed");
  // Only a sync task clears the failure.
  EXPECT_EQ(helper_->CurrentStatus().error, "widget_write_failed");
  helper_->StartSync(false);
  // Waiting for this line makes sure the task has ended before its effect on the error is read.
  Parse(out_.Next());
  EXPECT_EQ(helper_->CurrentStatus().error, "");
}

TEST_F(HelperTest, SyncReportsFailureCodeAndRunsOneAtATime) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  // Holds the first sync at the gate, so the second sync and the check arrive while it is
  // certainly still running.
  client_->Hold(true);
  Response a = Call("sync");
  Response b = Call("sync");
  Response c = Call("check");
  EXPECT_TRUE(a.status->busy);
  EXPECT_TRUE(b.status->busy);
  EXPECT_TRUE(c.status->busy);
  // Set while the run is held, and read by it after the release. The status carries the outer code
  // "offline" and not the cause "timeout".
  client_->SetSyncError(Error::Coded("offline", Error::Plain("timeout")));
  client_->Hold(false);
  // A failed sync still refreshes from what the client already has, so "changed" comes before the
  // status with the error.
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "changed");
  json::Value status = Parse(out_.Next());
  EXPECT_EQ(status.Find("event")->as_string(), "status");
  EXPECT_EQ(status.Find("status")->Find("busy")->as_bool(), false);
  EXPECT_EQ(status.Find("status")->Find("error")->as_string(), "offline");
  // The second sync request started no run of its own; it was answered as busy while the first one
  // ran.
  EXPECT_EQ(client_->syncs(), 1);
  client_->SetSyncError(Error::Plain("no code"));
  helper_->StartSync(true);
  // An error without a code is reported as "sync_failed". The records are as before, so no
  // "changed" line comes first.
  EXPECT_EQ(Parse(out_.Next()).Find("status")->Find("error")->as_string(), "sync_failed");
}

TEST_F(HelperTest, RequestsAnswerWithStatusAndCodes) {
  struct Case {
    std::string method;
    std::string arg;
    std::string error;
  };
  // Method names and locales must match exactly: capitals, a region suffix or a leading space are
  // refused. Plain http is refused for example.com, though the connection test below shows it
  // accepted for localhost. A refused request still carries its id and a status.
  const Case cases[] = {
      {"status", "", ""},
      {"STATUS", "", "invalid_request"},
      {"", "", "invalid_request"},
      {"locale", "EN", "invalid_locale"},
      {"locale", "en-US", "invalid_locale"},
      {"locale", " fr", "invalid_locale"},
      {"connect", "HTTPS://x.example", "invalid_origin"},
      {"connect", "http://example.com", "invalid_origin"},
      {"connect", "ftp://x", "invalid_origin"},
  };
  for (const Case& c : cases) {
    Response r = Call(c.method, c.arg);
    EXPECT_EQ(r.id, "1");
    EXPECT_TRUE(r.status.has_value());
    EXPECT_EQ(r.error, c.error) << c.method << " " << c.arg;
  }
}

TEST_F(HelperTest, ConnectTrimsAndReportsCodes) {
  Request r;
  r.method = "connect";
  // Spaces and line breaks around the origin and the code are removed before use; the status later
  // shows the trimmed origin.
  r.origin = "  http://localhost:8080 \n";
  r.code = "BAD";
  EXPECT_EQ(helper_->Handle(r).error, "invalid_code");
  r.code = " GOOD\t";
  client_->Hold(true);  // keeps the sync that follows the connection running
  Response ok = helper_->Handle(r);
  client_->Hold(false);
  EXPECT_EQ(ok.error, "");
  EXPECT_TRUE(ok.status->authenticated);
  EXPECT_EQ(ok.status->origin, "http://localhost:8080");
  EXPECT_TRUE(ok.status->busy);  // the forced sync after connecting
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "changed");  // empty workspace
}

TEST_F(HelperTest, LocaleRaisesRevisionAndWritesWithoutEvent) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  helper_->Refresh();
  Parse(out_.Next());
  // The first switch to "fr" moves the revision from 1 to 2 and rewrites the file; repeating it
  // changes nothing. No line is emitted in either case, as the empty queue at the end shows.
  EXPECT_EQ(Call("locale", "fr").error, "");
  EXPECT_EQ(helper_->snapshot().revision, 2);
  EXPECT_NE(ReadFile(Widgets() / kSnapshotFile).find(R"("revision":2,"locale":"fr")"),
            std::string::npos);
  EXPECT_EQ(Call("locale", "fr").error, "");
  EXPECT_EQ(helper_->snapshot().revision, 2);
  helper_->Refresh();  // the locale is part of the content already
  EXPECT_EQ(out_.pending(), 0u);
  EXPECT_EQ(helper_->snapshot().revision, 2);
}

TEST_F(HelperTest, DisconnectStartsAfreshAndKeepsSourceAndApplied) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  helper_->Refresh();
  Parse(out_.Next());
  fs::create_directories(Data() / "sync-v1" / "native");
  WriteFile(Data() / kAppliedFile, "[]");
  // Keeps the old client alive for the checks below, since reopening makes client_ point at a new
  // one.
  std::shared_ptr<FakeClient> old = client_;
  Response r = Call("disconnect");
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(old->closed());
  EXPECT_NE(client_, old);
  EXPECT_FALSE(fs::exists(Data() / "sync-v1"));
  EXPECT_EQ(forgotten_, std::vector<fs::path>{Data() / "sync-v1"});
  EXPECT_FALSE(fs::exists(Widgets() / kSnapshotFile));
  EXPECT_TRUE(fs::exists(Data() / kSourceIDFile));
  EXPECT_TRUE(fs::exists(Data() / kAppliedFile));
  Snapshot s = helper_->snapshot();
  // The revision counts on from 1 to 2 instead of starting again, even though the tasks are gone
  // and the file is removed.
  EXPECT_EQ(s.revision, 2);
  EXPECT_FALSE(s.tasks.has_value());
  EXPECT_FALSE(r.status->authenticated);

  // Closing is the first step that can fail here. When it does, the disconnect stops before a new
  // client is opened.
  client_->SetCloseError(Error::Plain("close failed"));
  std::shared_ptr<FakeClient> current = client_;
  EXPECT_EQ(Call("disconnect").error, "disconnect_failed");
  EXPECT_EQ(client_, current);  // no new client after a failed close
}

// A credential store out of reach: the first disconnect fails and keeps the
// workspace whole and usable; once the store is back, the next one works.
TEST_F(HelperTest, DisconnectWithTheStoreDownKeepsTheWorkspaceAndCanBeRetried) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  helper_->Refresh();
  Parse(out_.Next());
  fs::create_directories(Data() / "sync-v1");
  WriteFile(Data() / "sync-v1" / "sync.sqlite", "db");
  const Error unavailable = Error::Coded("credential_store_unavailable");
  forget_error_ = unavailable;
  std::shared_ptr<FakeClient> old = client_;
  EXPECT_EQ(Call("disconnect").error, "disconnect_failed");
  EXPECT_TRUE(old->closed());
  ASSERT_NE(client_, old);  // reopened on the untouched directory
  // A new FakeClient knows nothing of the directory, so the test gives it the records that the
  // kept workspace stands for. Otherwise the status below would not be signed in.
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  EXPECT_TRUE(fs::exists(Data() / "sync-v1" / "sync.sqlite"));
  EXPECT_TRUE(fs::exists(Widgets() / kSnapshotFile));
  EXPECT_TRUE(Call("status").status->authenticated);
  EXPECT_EQ(Call("sync").error, "");
  // The records equal those already in the snapshot, so the sync ends with "status" and no
  // "changed" before it.
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "status");
  EXPECT_EQ(client_->syncs(), 1);

  // The store is still down when the reopened client is opened: an
  // unopened stand-in reports why, and the next request opens it again.
  open_error_ = unavailable;
  // Both forget and open fail now. The open function returns before it assigns client_, so client_
  // is still the closed client until a later request succeeds.
  EXPECT_EQ(Call("disconnect").error, "disconnect_failed");
  EXPECT_EQ(Call("status").status->error, "credential_store_unavailable");
  EXPECT_TRUE(fs::exists(Data() / "sync-v1" / "sync.sqlite"));
  open_error_.reset();
  forget_error_.reset();
  Response r = Call("sync");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status->error, "");
  EXPECT_NE(Parse(out_.Next()).Find("event"), nullptr);

  r = Call("disconnect");
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.status->authenticated);
  EXPECT_FALSE(fs::exists(Data() / "sync-v1"));
  EXPECT_FALSE(fs::exists(Widgets() / kSnapshotFile));
  // One entry although disconnect was called three times: the two failed attempts added nothing.
  EXPECT_EQ(forgotten_, std::vector<fs::path>{Data() / "sync-v1"});
  // The code is empty, and only an open FakeClient answers that with "invalid_code"; a closed one
  // would return an error without a code.
  EXPECT_EQ(Call("connect", "https://app.example").error, "invalid_code");  // a live client
}

TEST_F(HelperTest, DisconnectWhenNeverConnectedNeedsNoStore) {
  // Every call of forget would now fail, so the successful answer shows that the disconnect does
  // not depend on it when nothing was ever connected.
  forget_error_ = Error::Coded("credential_store_unavailable");
  Response r = Call("disconnect");
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.status->authenticated);
  EXPECT_FALSE(client_->closed());
}

TEST_F(HelperTest, TickAppliesOnceAndRetractsOnUntick) {
  // A monthly task anchored on the 31st: the next date falls in February, which has no 31st, so it
  // becomes the last day, 2024-02-29 in that leap year.
  client_->SetRecords(
      {testing::MakeTask(
          kTask,
          {{"title", "Water"},
           {"dueDate", "2024-01-31"},
           {"recurrence", R"({"frequency":"monthly","interval":1,"anchor":"2024-01-31"})"}})},
      false);
  helper_->Refresh();
  Parse(out_.Next());
  DropCommand("1-a.json", "cmd-0000000000000001", kTask);
  DropCommand("2-b.json", "cmd-0000000000000001", kTask);  // same identifier again
  helper_->ApplyCommands();
  // The two files share one identifier, so the first is applied and the second is just deleted.
  // Completing the task and creating its successor travel in one batch.
  EXPECT_EQ(client_->batches(), 1u);
  EXPECT_TRUE(fs::is_empty(Commands()));
  EXPECT_EQ(helper_->applied(), std::vector<std::string>{"cmd-0000000000000001"});
  EXPECT_EQ(ReadFile(Data() / kAppliedFile), R"(["cmd-0000000000000001"])");
  Snapshot s = helper_->snapshot();
  ASSERT_EQ(s.tasks->size(), 2u);
  EXPECT_EQ(Parse(out_.Next()).Find("event")->as_string(), "changed");
  // The successor's id is derived from the task's id and the new due date, so the test can compute
  // it, and the same tick would lead to the same id again.
  const std::string successor = NameUUID(kTask + ":2024-02-29");
  EXPECT_EQ((*s.tasks)[0].id, successor);
  EXPECT_EQ((*s.tasks)[0].due_date, "2024-02-29");
  EXPECT_TRUE((*s.tasks)[1].completed);

  DropCommand("3.json", "cmd-0000000000000002", kTask, false);
  helper_->ApplyCommands();
  s = helper_->snapshot();
  // Unticking takes back the successor as well as the completion, leaving the original task alone
  // and open.
  ASSERT_EQ(s.tasks->size(), 1u);
  EXPECT_FALSE((*s.tasks)[0].completed);

  // Ticking a task that is already in the requested state writes nothing.
  DropCommand("4.json", "cmd-0000000000000003", kTask, false);
  helper_->ApplyCommands();
  // The tick and the untick made one batch each. The third command found the task already open and
  // made none, yet its identifier is remembered, which gives three applied ids.
  EXPECT_EQ(client_->batches(), 2u);
  EXPECT_EQ(helper_->applied().size(), 3u);
}

TEST_F(HelperTest, HostileAndInvalidFilesAreSetAside) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  fs::create_directories(Commands());
  WriteFile(Commands() / "a.json", "garbage");
  // One byte over the limit.
  WriteFile(Commands() / "b.json", std::string(kMaxCommandBytes + 1, ' '));
  // Well formed, but it names a task that is not in the workspace, so it is set aside like
  // garbage.
  DropCommand("c.json", "cmd-0000000000000001", "missing-task-000001");
  // This file, the directory and the link below are not taken as command files at all, so they are
  // neither applied nor renamed.
  DropCommand("d.JSON", "cmd-0000000000000002", kTask);
  fs::create_directory(Commands() / "e.json");
  WriteFile(dir_ / "outside.json", "x");
  fs::create_symlink(dir_ / "outside.json", Commands() / "f.json");
  helper_->ApplyCommands();
  for (const char* n : {"a.json", "b.json", "c.json"}) {
    EXPECT_TRUE(fs::exists(Commands() / (std::string(n) + ".rejected"))) << n;
    EXPECT_FALSE(fs::exists(Commands() / n)) << n;
  }
  EXPECT_TRUE(fs::exists(Commands() / "d.JSON"));
  EXPECT_TRUE(fs::is_directory(Commands() / "e.json"));
  EXPECT_TRUE(fs::is_symlink(Commands() / "f.json"));
  EXPECT_EQ(ReadFile(dir_ / "outside.json"), "x");
  EXPECT_EQ(client_->batches(), 0u);
}

// The widget extension can replace "commands" with a link: the directory it
// points at must stay untouched, valid command or not.
TEST_F(HelperTest, LinkedCommandsDirectoryIsNotFollowed) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  const fs::path victim = dir_ / "victim";
  fs::create_directories(victim);
  WriteFile(victim / "settings.json", R"({"theme":"dark"})");
  const std::string command = R"({"version":1,"id":"cmd-0000000000000001","action":"complete",)"
                              R"("taskId":")" +
                              kTask + R"(","completed":true})";
  // The task exists and the client is signed in, so this command would be applied and deleted if
  // the link were followed, while settings.json would be renamed as invalid. Together they cover
  // both outcomes.
  WriteFile(victim / "1.json", command);
  fs::create_directories(Widgets());
  fs::create_directory_symlink(victim, Commands());
  helper_->ApplyCommands();
  EXPECT_EQ(ReadFile(victim / "settings.json"), R"({"theme":"dark"})");
  EXPECT_FALSE(fs::exists(victim / "settings.json.rejected"));
  EXPECT_EQ(ReadFile(victim / "1.json"), command);
  EXPECT_EQ(client_->batches(), 0u);
  EXPECT_TRUE(helper_->applied().empty());
}

TEST_F(HelperTest, DisconnectedPassLeavesNewCommandsWaiting) {
  // Read at start, so the helper has to be reopened before it knows this identifier.
  WriteFile(Data() / kAppliedFile, R"(["cmd-0000000000000001"])");
  helper_.reset();
  OpenHelper();                                          // not authenticated
  DropCommand("1.json", "cmd-0000000000000001", kTask);  // already applied
  WriteFile(Commands() / "2.json", "{}");                // invalid
  DropCommand("3.json", "cmd-0000000000000003", kTask);  // new: the pass stops here
  // Invalid like 2.json, yet it keeps its name: files are taken in name order and the pass ends at
  // 3.json.
  WriteFile(Commands() / "4.json", "{}");
  helper_->ApplyCommands();
  EXPECT_FALSE(fs::exists(Commands() / "1.json"));
  EXPECT_TRUE(fs::exists(Commands() / "2.json.rejected"));
  EXPECT_TRUE(fs::exists(Commands() / "3.json"));
  EXPECT_TRUE(fs::exists(Commands() / "4.json"));
}

TEST_F(HelperTest, FailedApplySetsFailureAndRetries) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  // The file stays in place when the client refuses the batch, so the command is not lost. The
  // next pass applies it, and that is the one batch counted.
  client_->SetApplyError(Error::Coded("invalid_task"));
  DropCommand("1.json", "cmd-0000000000000001", kTask);
  helper_->ApplyCommands();
  EXPECT_TRUE(fs::exists(Commands() / "1.json"));
  EXPECT_EQ(helper_->CurrentStatus().error, "invalid_task");
  client_->SetApplyError(std::nullopt);
  helper_->ApplyCommands();
  EXPECT_FALSE(fs::exists(Commands() / "1.json"));
  EXPECT_EQ(client_->batches(), 1u);
}

// A companion that stops reading its pipe holds up none of the helper's
// work: the events wait in their queue while refreshes, intake and syncs go
// on, and come in order once it reads again.
TEST_F(HelperTest, AReaderThatStopsReadingHoldsUpNoWork) {
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;
  std::vector<std::string> lines;
  // The wait blocks whichever thread delivers a line until reading is set, like a write to a full
  // pipe.
  helper_->SetOutput([&](std::string_view line) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return reading; });
    lines.emplace_back(line);
    cv.notify_all();
  });
  client_->SetRecords(
      {testing::MakeTask(kTask, {{"title", "One"}}), testing::MakeTask(kTask2, {{"title", "Two"}})},
      false);
  // Runs on its own thread so that a blocked helper shows up as a timeout instead of hanging the
  // test.
  auto work = std::async(std::launch::async, [&] {
    helper_->Refresh();  // its "changed" is the line the reader does not take
    DropCommand("1.json", "cmd-0000000000000001", kTask);
    helper_->ApplyCommands();
    DropCommand("2.json", "cmd-0000000000000002", kTask2);
    helper_->ApplyCommands();
  });
  // Kept for later rather than asserted here. An early return would destroy the future, which
  // waits for its thread, while the writer was still blocking.
  const bool done = work.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Reads lines without locking, so the caller must hold mu. Matching the start of the line leaves
  // other events out of the count.
  auto changed_lines = [&] {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind(R"({"event":"changed")", 0) == 0;
    });
  };
  {
    std::unique_lock lock(mu);
    reading = true;
    cv.notify_all();
    // Three are expected: one from the refresh and one from each of the two applied commands.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return changed_lines() == 3; });
    EXPECT_EQ(changed_lines(), 3);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Parse(lines[0]).Find("event")->as_string(), "changed");
  }
  work.get();
  helper_->SetOutput(nullptr);  // the writer above goes out of scope
  ASSERT_TRUE(done) << "the helper's work waited for its reader";
  EXPECT_EQ(client_->batches(), 2u);
  EXPECT_TRUE(fs::is_empty(Commands()));
  ASSERT_EQ(helper_->snapshot().tasks->size(), 2u);
  EXPECT_TRUE((*helper_->snapshot().tasks)[0].completed);
  EXPECT_TRUE((*helper_->snapshot().tasks)[1].completed);
  EXPECT_EQ(ReadFile(Widgets() / kSnapshotFile), FileJSON(helper_->snapshot()));
}

TEST_F(HelperTest, PassTakesAtMost100FilesAndAppliedKeeps1000) {
  std::vector<synccore::Record> records;
  for (int i = 0; i < 150; ++i) {
    records.push_back(
        testing::MakeTask("task-" + std::to_string(1000000000000000 + i), {{"title", "t"}}));
  }
  client_->SetRecords(records, false);
  std::vector<std::string> preset;
  for (int i = 0; i < 1000; ++i) preset.push_back("old-" + std::to_string(1000000000000 + i));
  helper_.reset();
  WriteFile(Data() / kAppliedFile, json::Encode(preset));
  // The restarted helper gets a new client, which is filled from here; without it the client would
  // be signed out and the commands would wait.
  records_ = records;
  OpenHelper();
  for (int i = 0; i < 150; ++i) {
    char name[32];
    // Zero padding makes name order equal to number order, so the first pass takes 000 to 099 and
    // the second takes 100 to 149.
    std::snprintf(name, sizeof name, "%03d.json", i);
    DropCommand(name, "cmd-" + std::to_string(1000000000000 + i),
                "task-" + std::to_string(1000000000000000 + i));
  }
  helper_->ApplyCommands();
  EXPECT_EQ(client_->batches(), 100u);
  helper_->ApplyCommands();
  EXPECT_EQ(client_->batches(), 150u);
  std::vector<std::string> applied = helper_->applied();
  ASSERT_EQ(applied.size(), 1000u);
  // 1000 preset ids and 150 new ones make 1150, so the oldest 150, numbers 0 to 149, are dropped
  // from the front and number 150 comes first.
  EXPECT_EQ(applied.front(), "old-1000000000150");
  EXPECT_EQ(applied.back(), "cmd-1000000000149");
  EXPECT_EQ(*json::Decode<std::vector<std::string>>(ReadFile(Data() / kAppliedFile)), applied);
}

TEST_F(HelperTest, LoadsSnapshotAndAppliedAtStart) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  helper_->Refresh();
  Parse(out_.Next());
  helper_.reset();
  OpenHelper();
  // The new client is signed out and empty, so this revision can only have come from the file.
  EXPECT_EQ(helper_->snapshot().revision, 1);
  // A snapshot of a future version or a corrupt one starts from the default.
  for (const char* text : {R"({"version":2,"revision":9})", "{garbage"}) {
    helper_.reset();
    WriteFile(Widgets() / kSnapshotFile, text);
    OpenHelper();
    EXPECT_EQ(helper_->snapshot(), DefaultSnapshot()) << text;
  }
}

// A snapshot file over the widgets' 64 MiB is not read at start; one of
// exactly 64 MiB is.
TEST_F(HelperTest, LoadsNoSnapshotOverTheWidgetsLimit) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  helper_->Refresh();
  Parse(out_.Next());
  const std::string text = ReadFile(Widgets() / kSnapshotFile);
  const Snapshot written = helper_->snapshot();
  ASSERT_EQ(written.revision, 1);
  struct Case {
    uint64_t size;
    bool loaded;
  };
  for (const Case& c :
       {Case{kMaxSnapshotFileBytes, true}, Case{kMaxSnapshotFileBytes + 1, false}}) {
    helper_.reset();
    // Spaces after a JSON value do not change its meaning, so both files hold the same snapshot
    // and differ by a single byte in size.
    WriteFile(Widgets() / kSnapshotFile, text + std::string(c.size - text.size(), ' '));
    records_.clear();
    OpenHelper();
    EXPECT_EQ(helper_->snapshot() == written, c.loaded) << c.size;
    EXPECT_EQ(helper_->snapshot() == DefaultSnapshot(), !c.loaded) << c.size;
  }
}

TEST_F(HelperTest, ServeAnswersLinesInOrderAndClosesAtEnd) {
  client_->SetRecords({testing::MakeTask(kTask, {{"title", "One"}})}, false);
  // Five lines: an empty one, a broken one, null, a request with its keys in capitals, and a last
  // one without a newline, which must be answered too.
  std::string input =
      "\n{\nnull\n"
      R"({"ID":"9","METHOD":"status"})"
      "\n"
      R"({"id":"x","method":"locale","locale":"fr"})";
  size_t pos = 0;
  Output out;
  Result<void> served = helper_->Serve(
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min(n, input.size() - pos);
        std::memcpy(buf, input.data() + pos, k);
        pos += k;
        return k;
      },
      out.Writer());
  EXPECT_THAT(served, IsOk());
  EXPECT_TRUE(client_->closed());
  std::vector<std::string> lines;
  while (out.pending() > 0) lines.push_back(out.Next());
  // The first refresh comes before any answer; the sync's status event may
  // land anywhere after it.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(Parse(lines[0]).Find("event")->as_string(), "changed");
  std::vector<std::string> answers;
  for (const std::string& l : lines) {
    if (l.find("\"event\"") == std::string::npos) answers.push_back(l);
  }
  ASSERT_EQ(answers.size(), 5u);
  // A line that cannot be parsed gets the error alone. null does parse, as a request without id or
  // method, so its answer has a status before the error but no id.
  EXPECT_EQ(answers[0], "{\"error\":\"invalid_request\"}\n");
  EXPECT_EQ(answers[1], "{\"error\":\"invalid_request\"}\n");
  EXPECT_EQ(answers[2].rfind("{\"status\":", 0), 0u);
  EXPECT_NE(answers[2].find("\"error\":\"invalid_request\"}\n"), std::string::npos);
  EXPECT_EQ(answers[3].rfind("{\"id\":\"9\",\"status\":", 0), 0u);
  EXPECT_EQ(answers[4].rfind("{\"id\":\"x\",\"status\":", 0), 0u);
}

}  // namespace
}  // namespace ow::helper
