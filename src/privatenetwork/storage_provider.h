// StorageProvider: where the device keeps its private spaces, one directory
// per space under <state>/spaces, named by the lowercase hexadecimal SHA-256
// of the space identifier (64 characters, whatever the identifier holds),
// with the space's SQLite database "space.sqlite" inside (synchronous FULL,
// WAL, two readers and the writer, the durability sentinel: space_storage.h).
//
// Opened spaces are cached until CloseAll. Thread-safe: one lock covers the
// cache and the creation and opening of databases.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "objecttree/access_list.h"
#include "p2p/app.h"
#include "p2p/space/header.h"
#include "p2p/space/space.h"

namespace ow::privatenetwork {

inline constexpr char kSpaceStorageName[] = "p2p.space_storage";
inline constexpr char kSpaceStorageMissing[] = "space storage missing";
inline constexpr char kSpaceStorageExists[] = "space storage exists";

// What a new space is made of: its signed header and its access list.
struct SpacePayload {
  p2p::space::RawSpaceHeaderWithId header;
  std::vector<objecttree::RawAclRecordWithId> acl;
};

class StorageProvider final : public p2p::Component {
 public:
  explicit StorageProvider(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::string Name() const override { return kSpaceStorageName; }
  // Creates the directory (0700).
  Result<void> Init(p2p::App&) override;

  // <directory>/<hex sha-256 of id>/space.sqlite
  std::filesystem::path Path(const std::string& space_id) const;
  // The cached space, or the one on disk: "space storage missing" when
  // there is no database file.
  Result<p2p::space::Space*> WaitSpaceStorage(const Context& ctx, const std::string& space_id,
                                              p2p::space::SpaceOptions options);
  // A new space from `payload`: "space storage exists" when it is cached or
  // its directory exists. A failure leaves no directory behind.
  Result<p2p::space::Space*> CreateSpaceStorage(const Context& ctx, const SpacePayload& payload,
                                                p2p::space::SpaceOptions options);
  // Closes every cached space and forgets it; the last error.
  Result<void> CloseAll();

 private:
  std::filesystem::path directory_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<p2p::space::Space>> spaces_;  // GUARDED_BY(mu_)
};

}  // namespace ow::privatenetwork
