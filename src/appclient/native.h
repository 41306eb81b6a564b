// The private-network transport as the transport client sees it.
//
// Once the service provisions a private workspace, the transport client
// upgrades from HTTP to a private peer-to-peer network of sync nodes. The
// network side (signed workspace connection, network runtime, space host) is
// its own module; this header is the seam between the two: the provisioning
// record the service hands out, the activation file that remembers a
// completed upgrade, and the two interfaces the network module implements.
//
// No implementation lives here. A transport client built without one
// (ClientOptions::native left null) stays on HTTP and reports any real offer
// of a private network as "private network transport is not available".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "json/bind.h"
#include "objecttree/account_keys.h"
#include "synccore/change_journal.h"
#include "synccore/config.h"
#include "synccore/engine.h"
#include "synccore/model.h"
#include "synccore/records_digest.h"

namespace ow::appclient {

// What the service's provisioning call ("native") returns.
struct Provision {
  json::Bytes network_config;  // the private network's configuration document
  std::string network_id;      // empty: nothing is offered
  std::string owner;           // account text of the workspace owner
  json::RawJSON workspace;     // the owner-signed description of the private workspace
};

// The content of "native-active.json": a completed upgrade.
struct Activation {
  Provision provision;           // the offer the upgrade used
  std::string legacy_workspace;  // the HTTP workspace (root change id) at the upgrade
};

// How the device joins the private workspace.
struct NativeOptions {
  synccore::Config config;
  std::string owner;             // the provision's owner
  objecttree::AccountKeys keys;  // a fresh peer key with the account's signing key
  json::RawJSON workspace;       // the provision's signed workspace
};

// An open private-network transport of one workspace. Thread-safe.
class NativeTransport {
 public:
  virtual ~NativeTransport() = default;
  // The projected records of the private replica.
  virtual Result<std::vector<synccore::Record>> Records() = 0;
  // Lends the replica's records, and the journal of the records each change
  // touched (null when there is none), to `visit`; `visit` must not call
  // back into the transport. This form lends a copy.
  using RecordsVisitor =
      std::function<void(const std::vector<synccore::Record>&, const synccore::ChangeJournal*)>;
  virtual Result<void> WithRecords(const RecordsVisitor& visit) {
    OW_ASSIGN_OR_RETURN(std::vector<synccore::Record> records, Records());
    visit(records, nullptr);
    return Ok();
  }
  // RecordsDigest of the replica's records. This form digests a copy.
  virtual Result<std::string> Digest() {
    OW_ASSIGN_OR_RETURN(std::vector<synccore::Record> records, Records());
    return synccore::RecordsDigest(records);
  }
  // Writes a local batch into the private replica.
  virtual Result<void> Apply(const Context& ctx,
                             const std::vector<synccore::Operation>& operations) = 0;
  // Re-establishes the connection to the network (a forced synchronisation).
  virtual Result<void> Reconnect(const Context& ctx) = 0;
  // Every operation of `snapshot` (the HTTP replica) must be in the private
  // tree, identical and by the same author; otherwise "sync_incomplete".
  virtual Result<void> VerifyLegacy(synccore::Engine& snapshot) = 0;
  // Raised whenever the private replica changed; closed when the transport
  // ends for good.
  virtual Signal& Changes() = 0;
  // Stops the transport within the context's deadline. Safe to repeat.
  virtual Result<void> Close(const Context& ctx) = 0;
};

// Opens private-network transports. Thread-safe.
class NativeNetwork {
 public:
  virtual ~NativeNetwork() = default;
  // Checks the provision's signed workspace against the namespace, its
  // network identifier and its owner.
  virtual Result<void> Verify(const Provision& provision, std::string_view ns) = 0;
  // Opens the transport with its state in `directory`.
  virtual Result<std::unique_ptr<NativeTransport>> Open(const Context& ctx,
                                                        const std::filesystem::path& directory,
                                                        const Provision& provision,
                                                        NativeOptions options) = 0;
};

// The plain error of an upgrade that a build without a private network
// cannot perform.
inline constexpr char kNativeUnavailable[] = "private network transport is not available";

}  // namespace ow::appclient

template <>
struct ow::json::Binding<ow::appclient::Provision> {
  using T = ow::appclient::Provision;
  static constexpr auto fields = std::make_tuple(
      Member("networkConfig", &T::network_config), Member("networkId", &T::network_id),
      Member("owner", &T::owner), Member("workspace", &T::workspace));
};

template <>
struct ow::json::Binding<ow::appclient::Activation> {
  using T = ow::appclient::Activation;
  static constexpr auto fields = std::make_tuple(Member("provision", &T::provision),
                                                 Member("legacyWorkspace", &T::legacy_workspace));
};
