/*
 * Exercises SyncTracker with a fake clock and a temporary directory, so that times and file
 * contents can be compared exactly. The usual path is Begin() and Complete() with the state from
 * Connected(), then Snapshot() with the same state or a changed one. Further tests cover
 * invalidation during a check, the agreement of the records and digest forms, what a restart takes
 * over from the health file, and files that cannot be read or written.
 */
#include "synccore/sync_status.h"

#include <gtest/gtest.h>

#include "synccore/engine.h"
#include "testing/fake_clock.h"
#include "testing/fault_files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace ow::synccore {
namespace {

using ::ow::testing::FakeClock;
using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
using namespace std::chrono_literals;

constexpr int64_t kStartMs = 1797379200000;  // the fake clock's start

// Makes a record whose title has a single version; tests edit that version's value to get
// different records under the same id.
Record Task(std::string id, std::string title) {
  Record r;
  r.id = std::move(id);
  r.kind = "task";
  r.fields["title"] = {Version{"op-000000000000001", std::move(title), "ana", std::nullopt}};
  return r;
}

// Builds a new, equal state on each call, so a test can complete a check with one copy and probe
// with another that it has changed.
ClientState Connected() {
  ClientState s;
  s.authenticated = true;
  s.origin = "https://sync.example.com";
  s.user = "ana";
  s.workspace = "root-0000000000000001";
  s.records = {Task("task-000000000000001", "Buy milk"), Task("task-000000000000002", "Call")};
  return s;
}

// Named constants rather than temporaries, because the case tables below keep pointers to them.
const Result<void> kOk = Ok();
const Result<void> kOffline = Error::Coded("offline", Error::Plain("timeout"));

class SyncTrackerTest : public ::testing::Test {
 protected:
  // Nothing exists at this path until a tracker completes a check or the test writes the file
  // itself. GoogleTest builds a new fixture for each test, so tests do not see each other's files.
  std::filesystem::path Health() { return dir_ / kSyncHealthFile; }

  TempDir dir_;
  FakeClock clock_;
};

// The clock moves between Begin() and Complete() to tell the times apart: the attempt stays at
// 1797379200000, while contact and success are taken at the end, 1797379201500.
TEST_F(SyncTrackerTest, ConfirmingCheckConfirmsThatStateAndWritesTheFile) {
  SyncTracker tracker(Health(), clock_);
  uint64_t gen = tracker.Begin();
  clock_.Advance(1500ms);
  tracker.Complete(gen, true, true, kOk, Connected());

  SyncStatus got = tracker.Snapshot(Connected());
  EXPECT_EQ(got, (SyncStatus{true, true, true, kStartMs, kStartMs + 1500, kStartMs + 1500}));
  // Compared as text, which pins the key names and their order as listed in the status's Binding.
  EXPECT_EQ(ReadFile(Health()),
            R"({"checked":true,"confirmed":true,"supported":true,"lastAttemptAt":1797379200000,)"
            R"("lastContactAt":1797379201500,"lastSuccessAt":1797379201500})");
}

// One confirmed tracker serves all cases, since Snapshot() changes nothing in it. Each case alters
// one part of the state, and that alone must withdraw `confirmed`.
TEST_F(SyncTrackerTest, ConfirmationLapsesForAnyOtherState) {
  SyncTracker tracker(Health(), clock_);
  // The clock does not move here, so attempt, contact and success all equal kStartMs.
  tracker.Complete(tracker.Begin(), true, true, kOk, Connected());

  struct Case {
    const char* name;
    void (*change)(ClientState&);
  };
  for (const Case& c : {
           Case{"record value",
                [](ClientState& s) { s.records[1].fields["title"][0].value = "x"; }},
           Case{"record added",
                [](ClientState& s) { s.records.push_back(Task("t-0000000000000003", "")); }},
           Case{"record removed", [](ClientState& s) { s.records.pop_back(); }},
           Case{"origin", [](ClientState& s) { s.origin = "https://other.example.com"; }},
           Case{"user", [](ClientState& s) { s.user = "bo"; }},
           Case{"workspace", [](ClientState& s) { s.workspace = "root-0000000000000002"; }},
           Case{"signed out", [](ClientState& s) { s.authenticated = false; }},
       }) {
    SCOPED_TRACE(c.name);
    ClientState other = Connected();
    c.change(other);
    SyncStatus got = tracker.Snapshot(other);
    EXPECT_FALSE(got.confirmed);
    EXPECT_TRUE(got.checked);
    // The times belong to the tracker and not to the probed state, so they are reported even when
    // confirmation lapses.
    EXPECT_EQ(got.last_success_at, kStartMs);
  }
  // The stored status is still confirmed: the same state shows it again.
  EXPECT_TRUE(tracker.Snapshot(Connected()).confirmed);
  // Record order does not matter to the proof.
  ClientState reordered = Connected();
  std::swap(reordered.records[0], reordered.records[1]);
  EXPECT_TRUE(tracker.Snapshot(reordered).confirmed);
}

// Begin() returns generation 0 and Invalidate() raises it to 1, so Complete() with 0 finds it
// stale. The server was still reached, which is why the contact time moves to kStartMs + 1000.
TEST_F(SyncTrackerTest, CheckOverlappingAnInvalidationCannotConfirm) {
  SyncTracker tracker(Health(), clock_);
  uint64_t gen = tracker.Begin();
  tracker.Invalidate();
  clock_.Advance(1s);
  tracker.Complete(gen, true, true, kOk, Connected());
  SyncStatus got = tracker.Snapshot(Connected());
  EXPECT_FALSE(got.confirmed);
  EXPECT_EQ(got.last_contact_at, kStartMs + 1000);
  // Still 0, because this tracker has not confirmed any check so far.
  EXPECT_EQ(got.last_success_at, 0);

  // The next check, begun after the invalidation, confirms.
  tracker.Complete(tracker.Begin(), true, true, kOk, Connected());
  EXPECT_TRUE(tracker.Snapshot(Connected()).confirmed);
  // An invalidation withdraws it at once.
  tracker.Invalidate();
  EXPECT_FALSE(tracker.Snapshot(Connected()).confirmed);
}

// Every case first completes a confirmed check and then, ten seconds later, the one under test.
// The first gives both times a known value, which shows whether the second moved or kept them.
TEST_F(SyncTrackerTest, OutcomesOfACheck) {
  struct Case {
    const char* name;
    bool matched;
    bool supported;
    const Result<void>* result;
    bool authenticated;
    bool confirmed;
    bool contact;  // lastContactAt moves to now
  };
  for (const Case& c : {
           Case{"confirmed", true, true, &kOk, true, true, true},
           Case{"not matched", false, true, &kOk, true, false, true},
           Case{"unsupported but matched", true, false, &kOk, true, true, true},
           Case{"failed", true, true, &kOffline, true, false, false},
           Case{"signed out", true, true, &kOk, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one health file, so a new tracker starts with the times of the case before;
    // the confirmed check that follows overwrites both.
    SyncTracker tracker(Health(), clock_);
    tracker.Complete(tracker.Begin(), true, true, kOk, Connected());  // contact and success at T
    clock_.Advance(10s);
    ClientState state = Connected();
    state.authenticated = c.authenticated;
    tracker.Complete(tracker.Begin(), c.matched, c.supported, *c.result, state);

    SyncStatus got = tracker.Snapshot(state);
    // The time of the first check. The clock runs on from case to case, so it is worked out
    // backwards from now: in the second case it is kStartMs + 10000.
    int64_t t = clock_.NowMillis() - 10000;
    EXPECT_TRUE(got.checked);
    EXPECT_EQ(got.supported, c.supported);
    EXPECT_EQ(got.confirmed, c.confirmed);
    EXPECT_EQ(got.last_attempt_at, t + 10000);
    EXPECT_EQ(got.last_contact_at, c.contact ? t + 10000 : t);
    // A check that does not confirm leaves the success time at the first check, even when the
    // contact time moves on.
    EXPECT_EQ(got.last_success_at, c.confirmed ? t + 10000 : t);
  }
}

TEST_F(SyncTrackerTest, DigestFormAgreesWithTheRecordsForm) {
  // Two trackers fed the same checks, one with the records and one with their
  // digest only (records dropped), must keep the same proof, the same status
  // and the same health file.
  struct Step {
    const char* name;
    bool matched;
    const Result<void>* result;
    void (*change)(ClientState&);  // the state completed with (null: Connected())
  };
  auto none = [](ClientState&) {};
  // The order matters, as both trackers carry their state from step to step: a failure follows a
  // mismatch, other records replace the proof, and the last step confirms the plain Connected()
  // state again.
  const Step steps[] = {
      {"confirmed", true, &kOk, nullptr},
      {"not matched", false, &kOk, nullptr},
      {"failed", true, &kOffline, nullptr},
      {"confirmed other records", true, &kOk, [](ClientState& s) { s.records.pop_back(); }},
      {"signed out", true, &kOk, [](ClientState& s) { s.authenticated = false; }},
      {"confirmed again", true, &kOk, none},
  };
  std::vector<ClientState> probes;
  // The unary plus turns each lambda into a function pointer; the braced list needs elements of
  // one type, and every lambda has its own.
  for (void (*change)(ClientState&) : {
           +none,
           +[](ClientState& s) { s.records.pop_back(); },
           +[](ClientState& s) { std::swap(s.records[0], s.records[1]); },
           +[](ClientState& s) { s.records[0].fields["title"][0].value = "x"; },
           +[](ClientState& s) { s.user = "bo"; },
           +[](ClientState& s) { s.authenticated = false; },
       }) {
    ClientState probe = Connected();
    change(probe);
    probes.push_back(std::move(probe));
  }
  // Drops the records, so a digest form that looked at them would digest an empty list and
  // disagree with the records form.
  auto digested = [](const ClientState& s) {
    ClientState out = s;
    out.records.clear();
    return out;
  };

  // A second directory gives each tracker its own file to compare, while the shared clock gives
  // both the same times.
  TempDir other_dir;
  SyncTracker records_form(Health(), clock_);
  SyncTracker digest_form(other_dir / kSyncHealthFile, clock_);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock_.Advance(1s);
    ClientState state = Connected();
    if (step.change != nullptr) step.change(state);
    records_form.Complete(records_form.Begin(), step.matched, true, *step.result, state);
    digest_form.Complete(digest_form.Begin(), step.matched, true, *step.result, digested(state),
                         RecordsDigest(state.records));
    EXPECT_EQ(ReadFile(Health()), ReadFile(other_dir / kSyncHealthFile));
    EXPECT_EQ(records_form.NeedsDigest(), digest_form.NeedsDigest());
    for (size_t i = 0; i < probes.size(); ++i) {
      SCOPED_TRACE(i);
      const ClientState& probe = probes[i];
      SyncStatus want = records_form.Snapshot(probe);
      // Together with `want`, these three calls cover both trackers asked in both ways.
      EXPECT_EQ(digest_form.Snapshot(digested(probe), RecordsDigest(probe.records)), want);
      EXPECT_EQ(records_form.Snapshot(digested(probe), RecordsDigest(probe.records)), want);
      EXPECT_EQ(digest_form.Snapshot(probe), want);
    }
  }
  // The last step confirmed this state, so the trackers do not end up agreeing merely on an
  // unconfirmed status.
  EXPECT_TRUE(records_form.Snapshot(Connected()).confirmed);
  EXPECT_EQ(SyncProof(Connected()),
            SyncProof(digested(Connected()), RecordsDigest(Connected().records)));
}

// Expects 20 and 10 for contact and success, and 0 for the attempt although the file says 7. The
// upper-case key must still be matched, and the unknown "extra" must not spoil the rest.
TEST_F(SyncTrackerTest, RestartKeepsOnlyTheTwoTimes) {
  WriteFile(Health(), R"({"checked":true,"confirmed":true,"supported":true,"lastAttemptAt":7,)"
                      R"("LASTCONTACTAT":20,"lastSuccessAt":10,"extra":"x"})");
  SyncTracker tracker(Health(), clock_);
  EXPECT_EQ(tracker.Snapshot(Connected()), (SyncStatus{true, false, false, 0, 20, 10}));
  EXPECT_EQ(tracker.Snapshot(ClientState{}).checked, true);
}

// Covers text that is not JSON, a time of the wrong type and an array in place of the object; each
// must leave both times at 0.
TEST_F(SyncTrackerTest, UnreadableFileStartsFresh) {
  for (const char* content : {"", "not json", R"({"lastContactAt":"soon"})", "[1,2]"}) {
    SCOPED_TRACE(content);
    WriteFile(Health(), content);
    SyncTracker tracker(Health(), clock_);
    EXPECT_EQ(tracker.Snapshot(Connected()), (SyncStatus{true, false, false, 0, 0, 0}));
  }
  // With the file gone, reading itself fails instead of decoding, and the result must be the same.
  std::filesystem::remove(Health());
  SyncTracker missing(Health(), clock_);
  EXPECT_EQ(missing.Snapshot(Connected()), (SyncStatus{true, false, false, 0, 0, 0}));
}

TEST_F(SyncTrackerTest, UnwritableFileLeavesTheStatusInMemory) {
  ::ow::testing::FaultFiles files(platform::PosixFiles());
  files.CrashAt(1);
  SyncTracker tracker(Health(), clock_, files);
  tracker.Complete(tracker.Begin(), true, true, kOk, Connected());
  // Shows that the injected fault was really met, so the missing file below is not due to a write
  // that was not tried.
  EXPECT_TRUE(files.fired());
  EXPECT_TRUE(tracker.Snapshot(Connected()).confirmed);
  EXPECT_FALSE(std::filesystem::exists(Health()));
  // Looks at the whole directory, to catch a leftover under a name other than the health file's.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

// Without a path there is neither a read at the start nor a write after a check, yet confirmation
// works from memory.
TEST_F(SyncTrackerTest, NoPathWritesNothing) {
  SyncTracker tracker("", clock_);
  tracker.Complete(tracker.Begin(), true, true, kOk, Connected());
  EXPECT_TRUE(tracker.Snapshot(Connected()).confirmed);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// "sub" does not exist beforehand, so the write has to create it; the directory must get mode 0700
// and the file 0600. The check is completed as not matched, since the file is written for such an
// outcome too.
TEST_F(SyncTrackerTest, HealthFileIsOwnerOnly) {
  SyncTracker tracker(dir_ / "sub" / kSyncHealthFile, clock_);
  tracker.Complete(tracker.Begin(), false, true, kOk, Connected());
  auto perms = std::filesystem::status(dir_ / "sub" / kSyncHealthFile).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto dir_perms = std::filesystem::status(dir_ / "sub").permissions();
  EXPECT_EQ(dir_perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace ow::synccore
