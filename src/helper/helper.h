// Helper: the whole state of the ostrelo-widget-helper program and what it
// does with it. It keeps the widget snapshot current from the transport's
// records, runs synchronisations in the background, takes in the widgets'
// command files, and answers the companion's request lines.
//
// Threads: one reader runs Serve() and Handle(), requests one after another;
// beside it run the timer task (command intake, periodic checks), the change
// watcher of the current client, at most one sync task, and the follow-up
// syncs started after command intake.
//
// Output lines go through a LineOutput, which writes them in order on a
// thread of its own: an event is queued (under `mu_`, so events keep the
// order of what they report) and never written with `mu_` held, so a
// reader that stops reading holds up no refresh, intake or sync. The reader
// waits for its own response lines, with no lock held.
// The transport's own locks are taken inside `mu_` (Status, WithView, Apply,
// Close); a refresh projects inside WithView, under the transport's locks.
//
// Thread-safe. The destructor stops and joins every background task.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "helper/line_output.h"
#include "helper/protocol.h"
#include "helper/recurrence.h"
#include "helper/snapshot.h"
#include "helper/sync_client.h"
#include "platform/files.h"
#include "synccore/model.h"

namespace ow::helper {

inline constexpr char kSourceIDFile[] = "source-id";
inline constexpr char kSnapshotFile[] = "snapshot.json";
inline constexpr char kSyncDir[] = "sync-v1";
inline constexpr char kSourceName[] = "Widgets";

struct HelperOptions {
  std::filesystem::path data_dir;    // --data-dir
  std::filesystem::path widget_dir;  // --widget-dir
  std::string platform = "macos";    // --platform
  Transport transport;               // makes and forgets the sync transport
  // The sync origin for a web origin; Discover() when unset.
  std::function<std::string(const Context&, const std::string&)> discover;
  // Makes operation identifiers; NewID() when unset.
  IDMaker new_id;
  std::chrono::milliseconds intake_period{500};
  std::chrono::milliseconds check_period{300000};
};

class Helper {
 public:
  // Opens the state in the two directories and the transport. Fails "data
  // and widget directories are required" when either is empty.
  static Result<std::unique_ptr<Helper>> Open(HelperOptions options);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The serve loop: a refresh, a forced sync, the timer task, then request
  // lines from `read` until end of input; output lines go to `write` (whole
  // lines, one call each) until end of input, and never after Serve returns.
  // Closes the client at the end.
  using WriteFn = std::function<void(std::string_view line)>;
  Result<void> Serve(LineReader::ReadFn read, WriteFn write);

  // Installs where output lines go (Serve does this itself).
  void SetOutput(WriteFn write);

  // One request.
  Response Handle(const Request& request);

  // Projects the replica and, when the snapshot changed, writes it and sends
  // "changed".
  void Refresh();
  // Starts a sync task (forced or a check) unless one is running. With
  // `after_change` (a change signal) a running task is followed by one more
  // check.
  void StartSync(bool force, bool after_change = false);
  // One command intake pass.
  void ApplyCommands();
  // The status as a response would carry it.
  Status CurrentStatus();

  // Stops the timer, the watcher and the sync tasks and waits for them.
  // Safe to call more than once.
  void Shutdown();

  // For tests.
  const synccore::Source& source() const { return source_; }
  Snapshot snapshot();
  std::vector<std::string> applied();

 private:
  explicit Helper(HelperOptions options);

  // Starts `fn` as a tracked background task.
  void Go(std::function<void()> fn);
  void ReapTasks();

  std::string SourceID();
  // Removes the temporaries of atomic writes that a crash left in the data,
  // widget and sync directories.
  void RemoveCrashLeftovers();
  // REQUIRES: mu_ held.
  Result<void> OpenClientLocked();
  // OpenClientLocked(); when it fails, an UnopenedClient that reports why
  // takes the client's place until EnsureClientLocked() succeeds in opening
  // one. REQUIRES: mu_ held.
  void ReopenClientLocked();
  void EnsureClientLocked();
  // Hands memory freed by large short-lived work back to the system (glibc
  // keeps it in the arenas otherwise).
  static void ReleaseFreedMemory();
  void RefreshLocked(bool force);
  // Writes snapshot.json and remembers what it wrote (written_).
  Result<void> WriteSnapshotLocked(const Snapshot& s);
  // Whether snapshot.json is still the file this helper last wrote.
  bool SnapshotFileKeptLocked();
  Status StatusLocked(const Result<synccore::ClientState>& view);
  Status StatusLocked();
  bool Seen(const std::string& id) const;
  void Remember(const std::string& id);

  void RunSync(std::shared_ptr<SyncClient> client, bool force);
  void TimerLoop();
  // Queues an event line.
  void Send(const Response& r);

  Response HandleLocale(const Request& request);
  Response HandleConnect(const Request& request);
  Response HandleDisconnect(const Request& request);

  const HelperOptions options_;
  platform::Files& files_;
  synccore::Source source_;
  Context bg_ctx_;
  CancelFunc bg_cancel_;

  std::mutex mu_;                       // the helper lock
  std::shared_ptr<SyncClient> client_;  // GUARDED_BY(mu_)
  bool unopened_ = false;               // GUARDED_BY(mu_): client_ is an UnopenedClient
  Snapshot snapshot_;                   // GUARDED_BY(mu_)
  ProjectionScratch scratch_;           // GUARDED_BY(mu_)
  // The transport's journal mark of the records snapshot_ was projected
  // from, when known: a refresh then re-reads only the records changed
  // since. GUARDED_BY(mu_)
  std::optional<synccore::ChangeJournal::Mark> projected_mark_;
  // Size and time of snapshot.json as this helper last wrote (or read) it:
  // a forced refresh that changed nothing finds the file as it left it
  // without reading it back. GUARDED_BY(mu_)
  std::optional<platform::FileInfo> written_;
  std::vector<std::string> applied_;  // GUARDED_BY(mu_)
  bool busy_ = false;                 // GUARDED_BY(mu_)
  bool resync_ = false;               // GUARDED_BY(mu_): a change arrived during a sync
  std::string failure_;               // GUARDED_BY(mu_)
  CancelFunc stop_;                   // GUARDED_BY(mu_): ends the change watcher

  LineOutput output_;  // after mu_: Post is called with it held

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;  // leaf lock
  std::list<Task> tasks_;
  bool shut_down_ = false;  // GUARDED_BY(tasks_mu_)
};

// Trims white space (as Unicode defines it) from both ends.
std::string TrimSpace(std::string_view s);

}  // namespace ow::helper
