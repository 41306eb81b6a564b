#include "helper/helper.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "helper/commands.h"
#include "helper/discover.h"
#include "json/value.h"
#include "platform/random.h"
#include "tasks/schema.h"

namespace ow::helper {
namespace {

constexpr auto kSyncTimeout = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(60);
constexpr auto kApplyTimeout = std::chrono::seconds(30);
constexpr int kRemoveAttempts = 5;
constexpr auto kRemoveRetryPause = std::chrono::milliseconds(50);
// Temporary files at least this old are a crash's leftovers.
constexpr auto kLeftoverAge = std::chrono::minutes(1);

// Length of the UTF-8 white-space character at the start of `s`, or 0.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    unsigned char e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) {
      return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

size_t SpaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (SpaceAt(tail) == n) return n;
  }
  return 0;
}

std::string FailureCode(const Error& e) { return CodeOr(e, kSyncFailed); }

// The content of the regular file at `path` when it holds at most `limit`
// bytes, read through one descriptor and never more than `limit` + 1 bytes
// (the file may be replaced or grow after a look at its size); an error
// otherwise. The buffer starts at the file's size: a limit far above what
// the file holds costs no memory.
Result<std::string> ReadAtMost(const std::filesystem::path& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::Plain("read failed");
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit) {
    ::close(fd);
    return Error::Plain("file too large");
  }
  // One byte more than the size seen, so that growth since shows.
  std::string text(size_t(st.st_size) + 1, '\0');
  size_t got = 0;
  while (true) {
    if (got == text.size()) {
      if (text.size() > limit) break;
      text.resize(size_t(std::min<uint64_t>(uint64_t(text.size()) * 2, limit + 1)));
    }
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got > limit) return Error::Plain("file too large");
  text.resize(got);
  return text;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Stands in for a transport that could not be opened (a credential store
// out of reach after a failed disconnect): every call fails with the
// reason, until the helper opens a real one again.
class UnopenedClient final : public SyncClient {
 public:
  explicit UnopenedClient(Error error) : error_(std::move(error)) {}
  Result<void> Connect(const Context&, const std::string&, const std::string&) override {
    return error_;
  }
  Result<synccore::ClientState> View() override { return error_; }
  Result<void> Apply(const Context&, const std::vector<synccore::Operation>&) override {
    return error_;
  }
  Result<void> Check(const Context&) override { return error_; }
  Result<void> Sync(const Context&) override { return error_; }
  bool WaitChange(const Context&) override { return false; }
  Result<void> Close() override { return Ok(); }

 private:
  const Error error_;
};

}  // namespace

std::string TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return std::string(s);
}

Helper::Helper(HelperOptions options)
    : options_(std::move(options)), files_(platform::PosixFiles()), bg_ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bg_ctx_ = ctx;
  bg_cancel_ = cancel;
}

Helper::~Helper() { Shutdown(); }

Result<std::unique_ptr<Helper>> Helper::Open(HelperOptions options) {
  if (options.data_dir.empty() || options.widget_dir.empty()) {
    return Error::Plain("data and widget directories are required");
  }
  if (!options.discover) options.discover = Discover;
  if (!options.new_id) options.new_id = NewID;
  if (!options.transport.open) return Error::Plain("no sync transport");
  std::unique_ptr<Helper> h(new Helper(std::move(options)));
  OW_RETURN_IF_ERROR(platform::MakeDirs(h->files_, h->options_.data_dir, 0700));
  h->RemoveCrashLeftovers();

  h->source_ = synccore::Source{h->SourceID(), kSourceName, h->options_.platform};

  std::lock_guard lock(h->mu_);
  if (Result<std::string> text = h->files_.ReadFile(h->options_.data_dir / kAppliedFile);
      text.ok()) {
    Result<std::vector<std::string>> list = json::Decode<std::vector<std::string>>(*text);
    if (list.ok()) h->applied_ = std::move(list).value();
  }
  // The last snapshot is read while the transport opens: with a large
  // workspace each takes a while, and neither needs the other.
  struct Loaded {
    Snapshot snapshot;
    std::optional<platform::FileInfo> canonical;  // the file, when it is FileJSON(snapshot)
  };
  std::future<Loaded> loaded = std::async(
      std::launch::async, [&files = h->files_, path = h->options_.widget_dir / kSnapshotFile] {
        Loaded l{DefaultSnapshot(), std::nullopt};
        // Checked before reading: a huge file (the helper never writes one
        // the widgets would take) must not be read whole at every start.
        Result<std::optional<platform::FileInfo>> info = files.Stat(path);
        if (!info.ok() || !info->has_value() || (*info)->type != platform::FileType::kRegular ||
            (*info)->size > kMaxSnapshotFileBytes) {
          return l;
        }
        if (Result<std::string> text = ReadAtMost(path, kMaxSnapshotFileBytes); text.ok()) {
          Result<Snapshot> s = DecodeSnapshot(*text);
          if (s.ok()) {
            l.snapshot = std::move(s).value();
            if (info.ok() && info->has_value() && (*info)->size == text->size() &&
                IsFileJSON(l.snapshot, *text)) {
              l.canonical = **info;
            }
          }
        }
        return l;
      });
  Result<void> opened = h->OpenClientLocked();
  Loaded l = loaded.get();
  OW_RETURN_IF_ERROR(opened);
  h->snapshot_ = std::move(l.snapshot);
  h->written_ = l.canonical;
  return h;
}

void Helper::RemoveCrashLeftovers() {
  // A write cut short by a crash leaves its temporary file behind; one older
  // than a minute belongs to no write under way (the widgets, which share
  // the widget directory, name theirs otherwise).
  const auto older_than = std::chrono::system_clock::now() - kLeftoverAge;
  (void)platform::RemoveStaleTemporaries(files_, options_.data_dir, ".tmp-", older_than);
  (void)platform::RemoveStaleTemporaries(files_, options_.widget_dir, ".tmp-", older_than);
  (void)platform::RemoveStaleTemporaries(files_, options_.data_dir / kSyncDir, ".sync-",
                                         older_than);
}

std::string Helper::SourceID() {
  const std::filesystem::path path = options_.data_dir / kSourceIDFile;
  if (Result<std::string> text = files_.ReadFile(path); text.ok() && ValidIdentifier(*text)) {
    return *text;
  }
  std::string id = platform::RandomHex(platform::SystemRandom(), 16);
  (void)platform::WriteAtomic(files_, path, id);
  return id;
}

void Helper::ReleaseFreedMemory() {
  // A parser that read a large text (the last snapshot at start, a sync's
  // responses) keeps buffers of several times that text's size.
  json::ReleaseParserMemory();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

Result<void> Helper::OpenClientLocked() {
  OW_ASSIGN_OR_RETURN(std::shared_ptr<SyncClient> client,
                      options_.transport.open(options_.data_dir / kSyncDir, tasks::MakeConfig()));
  client_ = client;
  // Opening reads and verifies every stored change and frees most of what
  // it read again. That memory stays with the allocator: the first refresh
  // folds every operation into it instead of faulting in fresh pages (a
  // large share of a start-up's time), and the end of the first sync hands
  // back what is left (RunSync).
  auto [ctx, cancel] = Context::WithCancel(bg_ctx_);
  stop_ = cancel;
  // A change signal refreshes the snapshot at once. Over HTTP the signal
  // only announces that the server holds something new, so a check follows
  // to fetch it; its end refreshes the snapshot again.
  Go([this, client, ctx = ctx] {
    while (client->WaitChange(ctx)) {
      Refresh();
      StartSync(false, /*after_change=*/true);
    }
  });
  return Ok();
}

void Helper::ReopenClientLocked() {
  Result<void> opened = OpenClientLocked();
  unopened_ = !opened.ok();
  if (unopened_) client_ = std::make_shared<UnopenedClient>(opened.error());
}

void Helper::EnsureClientLocked() {
  if (unopened_) ReopenClientLocked();
}

void Helper::Go(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (shut_down_) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Join what has finished so the list stays short over a long run.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void Helper::Shutdown() {
  bg_cancel_();
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    shut_down_ = true;
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

Snapshot Helper::snapshot() {
  std::lock_guard lock(mu_);
  return snapshot_;
}

std::vector<std::string> Helper::applied() {
  std::lock_guard lock(mu_);
  return applied_;
}

void Helper::Send(const Response& r) { output_.Post(EncodeResponse(r)); }

Status Helper::StatusLocked(const Result<synccore::ClientState>& view) {
  Status s;
  if (view.ok()) {
    s.authenticated = view->authenticated;
    s.workspace = view->workspace;
    s.origin = view->origin;
    s.confirmed = view->status.confirmed;
    s.last_success_at = view->status.last_success_at;
  }
  s.busy = busy_;
  s.error = failure_;
  if (!view.ok() && s.error.empty()) s.error = FailureCode(view.error());
  s.tasks = snapshot_.tasks ? static_cast<int64_t>(snapshot_.tasks->size()) : 0;
  return s;
}

Status Helper::StatusLocked() { return StatusLocked(client_->Status()); }

Status Helper::CurrentStatus() {
  std::lock_guard lock(mu_);
  return StatusLocked();
}

void Helper::Refresh() {
  std::lock_guard lock(mu_);
  RefreshLocked(false);
}

Result<void> Helper::WriteSnapshotLocked(const Snapshot& s) {
  const std::filesystem::path path = options_.widget_dir / kSnapshotFile;
  written_.reset();
  // Written in pieces straight from the shared tasks: the whole file (tens
  // of megabytes in a large workspace) is never held in memory.
  OW_RETURN_IF_ERROR(platform::WriteAtomicWith(files_, path, [&](platform::WritableFile& file) {
    return WriteFileJSON(s, [&](std::string_view piece) { return file.Append(piece); });
  }));
  if (Result<std::optional<platform::FileInfo>> info = files_.Stat(path);
      info.ok() && info->has_value()) {
    written_ = **info;
  }
  return Ok();
}

bool Helper::SnapshotFileKeptLocked() {
  if (!written_) return false;
  Result<std::optional<platform::FileInfo>> info = files_.Stat(options_.widget_dir / kSnapshotFile);
  return info.ok() && info->has_value() && (*info)->type == platform::FileType::kRegular &&
         (*info)->size == written_->size && (*info)->modified == written_->modified;
}

void Helper::RefreshLocked(bool force) {
  // Projected straight from the transport's records, which it lends without
  // copying them: only the records changed since the last projection when
  // the transport's journal tells which, all of them otherwise.
  std::optional<Projection> projected;
  bool unchanged = false;
  std::optional<synccore::ChangeJournal::Mark> mark;
  synccore::ClientState view;
  Result<void> lent = client_->WithViewJournal([&](const synccore::ClientState& state,
                                                   const std::vector<synccore::Record>& records,
                                                   const synccore::ChangeJournal* journal) {
    if (!state.authenticated) return;
    view = state;
    std::optional<std::vector<std::string_view>> changed;
    if (journal != nullptr) {
      mark = journal->Now();
      if (projected_mark_) changed = journal->Since(*projected_mark_);
    }
    if (changed && changed->empty()) {
      unchanged = true;
      return;
    }
    if (changed) projected = ProjectChanged(records, snapshot_, std::move(*changed));
    if (!projected) projected = Project(records, snapshot_, &scratch_);
  });
  if (!lent.ok() || (!projected && !unchanged)) return;
  if (unchanged || projected->snapshot.revision == snapshot_.revision) {
    // The content is snapshot_'s (the projection's tasks carry what the
    // next one compares, so it is kept): the file is rewritten only when
    // forced and it is no longer what this helper wrote.
    if (!unchanged) snapshot_ = std::move(projected->snapshot);
    projected_mark_ = mark;
    if (!force || SnapshotFileKeptLocked()) return;
    if (!WriteSnapshotLocked(snapshot_).ok()) {
      failure_ = kWidgetWriteFailed;
      return;
    }
  } else {
    if (!WriteSnapshotLocked(projected->snapshot).ok()) {
      failure_ = kWidgetWriteFailed;
      return;
    }
    snapshot_ = std::move(projected->snapshot);
    projected_mark_ = mark;
  }
  // The state was taken a moment ago under this same lock, with the records
  // the new snapshot shows.
  Send(Response{"", "changed", StatusLocked(std::move(view)), ""});
}

void Helper::StartSync(bool force, bool after_change) {
  std::shared_ptr<SyncClient> client;
  {
    std::lock_guard lock(mu_);
    if (busy_) {
      // The running sync may already be past its fetch: look once more
      // after it.
      if (after_change) resync_ = true;
      return;
    }
    EnsureClientLocked();
    busy_ = true;
    client = client_;
  }
  Go([this, client, force] { RunSync(client, force); });
}

void Helper::RunSync(std::shared_ptr<SyncClient> client, bool force) {
  auto [ctx, cancel] = Context::WithTimeout(bg_ctx_, kSyncTimeout);
  Result<void> outcome;
  bool again = false;
  if (force) {
    outcome = client->Sync(ctx);
  } else {
    outcome = client->Check(ctx);
    if (outcome.ok()) {
      Result<synccore::ClientState> view = client->Status();
      if (view.ok() && view->authenticated && view->pending < 0 && view->status.supported &&
          !view->status.confirmed) {
        outcome = client->Sync(ctx);
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    failure_ = outcome.ok() ? "" : FailureCode(outcome.error());
    RefreshLocked(true);
    Send(Response{"", "status", StatusLocked(), ""});
    again = resync_;
    resync_ = false;
  }
  cancel();
  // A sync makes large short-lived allocations (packets, merged changes) on
  // whichever thread ran it; glibc keeps freed memory in that thread's arena.
  // Hand it back, so the resident size stays that of what the helper holds.
  ReleaseFreedMemory();
  if (again) StartSync(false);
}

void Helper::TimerLoop() {
  using Clock = std::chrono::steady_clock;
  const auto intake = options_.intake_period;
  const auto check = options_.check_period;
  Clock::time_point next_intake = Clock::now() + intake;
  Clock::time_point next_check = Clock::now() + check;
  while (!bg_ctx_.Done()) {
    Clock::time_point next = std::min(next_intake, next_check);
    Clock::time_point now = Clock::now();
    if (next > now && !bg_ctx_.Sleep(next - now).ok()) return;
    now = Clock::now();
    if (now >= next_intake) {
      ApplyCommands();
      next_intake += intake;
      if (next_intake <= Clock::now()) next_intake = Clock::now() + intake;  // ticks dropped
    }
    if (now >= next_check) {
      StartSync(false);
      next_check += check;
      if (next_check <= Clock::now()) next_check = Clock::now() + check;
    }
  }
}

bool Helper::Seen(const std::string& id) const {
  return std::find(applied_.begin(), applied_.end(), id) != applied_.end();
}

void Helper::Remember(const std::string& id) {
  applied_.push_back(id);
  if (applied_.size() > kMaxApplied) {
    applied_.erase(applied_.begin(), applied_.end() - kMaxApplied);
  }
  (void)platform::WriteAtomic(files_, options_.data_dir / kAppliedFile, json::Encode(applied_));
}

void Helper::ApplyCommands() {
  // Opened once without following a link; every name below is resolved in
  // this directory, whatever happens to the path meanwhile.
  Result<CommandDir> dir = CommandDir::Open(options_.widget_dir / kCommandsDir);
  if (!dir.ok()) return;
  Result<std::vector<std::string>> names = dir->List();
  if (!names.ok()) return;

  std::lock_guard lock(mu_);
  bool applied = false;
  for (const std::string& name : *names) {
    auto reject = [&] { (void)dir->Reject(name); };
    Result<Command> command = dir->Read(name);
    if (!command.ok()) {
      reject();
      continue;
    }
    if (Seen(command->id)) {
      (void)dir->Remove(name);
      continue;
    }
    // The operations are built from the current records, lent by the
    // transport; each command sees what the one before it changed.
    bool connected = false;
    Result<std::vector<synccore::Operation>> ops = std::vector<synccore::Operation>{};
    Result<void> lent = client_->WithView([&](const synccore::ClientState& state,
                                              const std::vector<synccore::Record>& records) {
      if (!state.authenticated) return;
      connected = true;
      ops = command->completed ? Completion(records, command->task_id, source_, options_.new_id)
                               : Restoration(records, command->task_id, source_, options_.new_id);
    });
    if (!lent.ok() || !connected) break;
    if (!ops.ok()) {
      reject();
      continue;
    }
    if (!ops->empty()) {
      auto [ctx, cancel] = Context::WithTimeout(bg_ctx_, kApplyTimeout);
      Result<void> r = client_->Apply(ctx, *ops);
      cancel();
      if (!r.ok()) {
        failure_ = FailureCode(r.error());
        break;
      }
      applied = true;
    }
    Remember(command->id);
    (void)dir->Remove(name);
  }
  // Refresh after anything applied, also when the pass ended early: the
  // applied commands are remembered and their files gone, so the snapshot
  // must show them now.
  if (applied) {
    RefreshLocked(false);
    Go([this] { StartSync(false); });
  }
}

Response Helper::Handle(const Request& request) {
  Response r;
  const std::string& m = request.method;
  if (m == "status") {
  } else if (m == "sync") {
    StartSync(true);
  } else if (m == "check") {
    StartSync(false);
  } else if (m == "locale") {
    r = HandleLocale(request);
  } else if (m == "connect") {
    r = HandleConnect(request);
  } else if (m == "disconnect") {
    r = HandleDisconnect(request);
  } else {
    r.error = kInvalidRequest;
  }
  r.id = request.id;
  {
    std::lock_guard lock(mu_);
    r.status = StatusLocked();
  }
  return r;
}

Response Helper::HandleLocale(const Request& request) {
  Response r;
  if (request.locale != "en" && request.locale != "fr") {
    r.error = kInvalidLocale;
    return r;
  }
  std::lock_guard lock(mu_);
  if (request.locale == snapshot_.locale) return r;
  snapshot_.locale = request.locale;
  snapshot_.revision = NextRevision(snapshot_.revision);
  Result<synccore::ClientState> view = client_->Status();
  if (view.ok() && view->authenticated) {
    (void)WriteSnapshotLocked(snapshot_);
  }
  return r;
}

Response Helper::HandleConnect(const Request& request) {
  Response r;
  const std::string origin = TrimSpace(request.origin);
  if (!StartsWith(origin, "https://") && !StartsWith(origin, "http://127.0.0.1") &&
      !StartsWith(origin, "http://localhost")) {
    r.error = kInvalidOrigin;
    return r;
  }
  std::shared_ptr<SyncClient> client;
  {
    std::lock_guard lock(mu_);
    EnsureClientLocked();
    client = client_;
  }
  auto [ctx, cancel] = Context::WithTimeout(bg_ctx_, kConnectTimeout);
  const std::string sync_origin = options_.discover(ctx, origin);
  Result<void> connected = client->Connect(ctx, sync_origin, TrimSpace(request.code));
  cancel();
  if (!connected.ok()) {
    r.error = FailureCode(connected.error());
    return r;
  }
  Refresh();
  StartSync(true);
  return r;
}

Response Helper::HandleDisconnect(const Request&) {
  Response r;
  std::lock_guard lock(mu_);
  // Only a signed-in workspace (or one whose transport could not even be
  // opened) can have secrets in the credential store; without one, a store
  // out of reach does not stop the disconnect.
  Result<synccore::ClientState> before = client_->Status();
  const bool may_hold_secrets = unopened_ || !before.ok() || before->authenticated;
  if (stop_) stop_();
  if (!client_->Close().ok()) {
    r.error = kDisconnectFailed;
    return r;
  }
  const std::filesystem::path dir = options_.data_dir / kSyncDir;
  // The secrets go first: while the store cannot remove them, the workspace
  // stays whole (directory, snapshot, a reopened client), and a later
  // disconnect can finish the job.
  if (options_.transport.forget) {
    Result<void> forgotten = options_.transport.forget(dir);
    if (!forgotten.ok() && may_hold_secrets) {
      ReopenClientLocked();
      r.error = kDisconnectFailed;
      return r;
    }
  }
  // A check of the old client that was under way when it closed may still
  // be replacing its health file; removal then meets a file that was not
  // there a moment ago, and succeeds when tried again.
  Result<void> removed = files_.RemoveAll(dir);
  for (int attempt = 1; !removed.ok() && attempt < kRemoveAttempts; ++attempt) {
    (void)bg_ctx_.Sleep(kRemoveRetryPause);
    removed = files_.RemoveAll(dir);
  }
  // Without its secrets the workspace is gone, whether or not its directory
  // could be deleted: the widgets stop showing it either way.
  (void)files_.Remove(options_.widget_dir / kSnapshotFile);
  const int64_t revision = NextRevision(snapshot_.revision);
  const std::string locale = snapshot_.locale;
  snapshot_ = Snapshot{};
  snapshot_.version = kSnapshotVersion;
  snapshot_.revision = revision;
  snapshot_.locale = locale;
  ReopenClientLocked();
  if (!removed.ok() || unopened_) r.error = kDisconnectFailed;
  // The closed workspace's records and changes are all free now.
  ReleaseFreedMemory();
  return r;
}

void Helper::SetOutput(WriteFn write) { output_.Install(std::move(write)); }

Result<void> Helper::Serve(LineReader::ReadFn read, WriteFn write) {
  SetOutput(std::move(write));
  Refresh();
  StartSync(true);
  Go([this] { TimerLoop(); });

  LineReader reader(std::move(read));
  Result<void> read_result;
  while (true) {
    Result<std::optional<std::string_view>> line = reader.Next();
    if (!line.ok()) {
      read_result = line.error();
      break;
    }
    if (!line->has_value()) break;
    Result<Request> request = DecodeRequest(**line);
    if (!request.ok()) {
      output_.Write(EncodeResponse(Response{"", "", std::nullopt, kInvalidRequest}));
      continue;
    }
    output_.Write(EncodeResponse(Handle(*request)));
  }
  // Nobody reads what work still in flight would say, and `write` may not
  // outlive this call: queued and later events are dropped (one being
  // written is finished first).
  SetOutput(nullptr);

  std::shared_ptr<SyncClient> client;
  {
    std::lock_guard lock(mu_);
    if (stop_) stop_();
    client = client_;
  }
  Result<void> closed = client->Close();
  if (read_result.ok() && closed.ok()) return Ok();
  std::vector<Error> errors;
  if (!read_result.ok()) errors.push_back(read_result.error());
  if (!closed.ok()) errors.push_back(closed.error());
  if (errors.size() == 1) return errors[0];
  return Error::Join(std::move(errors));
}

}  // namespace ow::helper
