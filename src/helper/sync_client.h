// SyncClient: what the helper needs of its sync transport, the one client
// that reads, writes and synchronises the workspace replica. The shipped
// program fills it with the transport client of the appclient module
// (appclient_transport.h); tests may put a small fake behind it.
//
// Implementations are thread-safe: the helper calls them from its reader,
// its timer task, its change watcher and its sync tasks at the same time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "synccore/change_journal.h"
#include "synccore/config.h"
#include "synccore/model.h"
#include "synccore/sync_status.h"

namespace ow::helper {

class SyncClient {
 public:
  virtual ~SyncClient() = default;

  // Signs in at `origin` with a one-time `code` (and upgrades the transport
  // when the service offers it).
  virtual Result<void> Connect(const Context& ctx, const std::string& origin,
                               const std::string& code) = 0;
  // The replica's state: health, identity, pending count and records.
  virtual Result<synccore::ClientState> View() = 0;
  // View() without the records. A transport that can answer without copying
  // its records overrides it.
  virtual Result<synccore::ClientState> Status() {
    OW_ASSIGN_OR_RETURN(synccore::ClientState state, View());
    state.records = {};
    return state;
  }
  // Lends the state (records empty) and the records to `visit`. A transport
  // that can lend its records without copying them overrides it; `visit` may
  // then run under the transport's locks and must not call back into it.
  using ViewVisitor = std::function<void(const synccore::ClientState& state,
                                         const std::vector<synccore::Record>& records)>;
  virtual Result<void> WithView(const ViewVisitor& visit) {
    OW_ASSIGN_OR_RETURN(synccore::ClientState state, View());
    std::vector<synccore::Record> records = std::move(state.records);
    state.records = {};
    visit(state, records);
    return Ok();
  }
  // WithView() with the journal of the records' changes (see
  // synccore::ChangeJournal), or nullptr when the transport keeps none.
  using JournalVisitor = std::function<void(const synccore::ClientState& state,
                                            const std::vector<synccore::Record>& records,
                                            const synccore::ChangeJournal* journal)>;
  virtual Result<void> WithViewJournal(const JournalVisitor& visit) {
    return WithView(
        [&](const synccore::ClientState& state, const std::vector<synccore::Record>& records) {
          visit(state, records, nullptr);
        });
  }
  // Stores one batch of local operations durably.
  virtual Result<void> Apply(const Context& ctx,
                             const std::vector<synccore::Operation>& operations) = 0;
  // A health check that synchronises only where the transport needs it.
  virtual Result<void> Check(const Context& ctx) = 0;
  // A forced synchronisation and health check.
  virtual Result<void> Sync(const Context& ctx) = 0;
  // Waits for the next change notification (notifications coalesce). False
  // once `ctx` ended or the client was closed.
  virtual bool WaitChange(const Context& ctx) = 0;
  // Releases everything; later calls fail "client closed". Safe to repeat.
  virtual Result<void> Close() = 0;
};

// How the helper makes and forgets transports.
struct Transport {
  // Opens the transport whose state lives in `directory` ("sync-v1").
  std::function<Result<std::shared_ptr<SyncClient>>(const std::filesystem::path& directory,
                                                    const synccore::Config& config)>
      open;
  // Removes the secrets kept outside `directory` for the transport that
  // lived there (the credential-store entry of its sync database). Called
  // before the directory itself is deleted, so that a store out of reach
  // leaves the workspace whole.
  std::function<Result<void>(const std::filesystem::path& directory)> forget;
};

}  // namespace ow::helper
