/*
 * Maps space identifiers to SQLite files on disk and hands out raw pointers to the open spaces.
 * The map `spaces_` owns those spaces, so a pointer from WaitSpaceStorage or CreateSpaceStorage
 * dangles once CloseAll has run. Both look in the map first, then at the disk, and add an entry
 * only after success, so a failed call leaves the map as it was.
 */
#include "privatenetwork/storage_provider.h"

#include <system_error>

#include "objecttree/codec.h"
#include "platform/files.h"

namespace ow::privatenetwork {

Result<void> StorageProvider::Init(p2p::App&) {
  return platform::MakeDirs(platform::PosixFiles(), directory_, 0700);
}

std::filesystem::path StorageProvider::Path(const std::string& space_id) const {
  // Hashes the raw bytes, so a "/" or ".." in an identifier never reaches the path.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(space_id.data()),
                                 space_id.size());
  return directory_ / objecttree::internal::HexDigest(objecttree::internal::Sha256(bytes)) /
         "space.sqlite";
}

Result<p2p::space::Space*> StorageProvider::WaitSpaceStorage(const Context& ctx,
                                                             const std::string& space_id,
                                                             p2p::space::SpaceOptions options) {
  OW_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(mu_);
  // On a hit this call's `options` are ignored; the space keeps those it was opened with.
  if (auto it = spaces_.find(space_id); it != spaces_.end()) return it->second.get();
  std::filesystem::path path = Path(space_id);
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  if (ec) return Error::Plain("cannot examine space storage: " + ec.message());
  if (!exists) return Error::Plain(kSpaceStorageMissing);
  OW_ASSIGN_OR_RETURN(std::unique_ptr<p2p::space::Space> space,
                      p2p::space::Space::Open(path, std::move(options)));
  // The path depends only on the requested identifier, so the file's own identifier must be
  // compared before caching.
  if (space->Id() != space_id) {
    (void)space->Close();
    return Error::Plain("space storage holds another space");
  }
  p2p::space::Space* out = space.get();
  spaces_[space_id] = std::move(space);
  return out;
}

Result<p2p::space::Space*> StorageProvider::CreateSpaceStorage(const Context& ctx,
                                                               const SpacePayload& payload,
                                                               p2p::space::SpaceOptions options) {
  OW_RETURN_IF_ERROR(ctx.Err());
  const std::string& space_id = payload.header.id;
  std::lock_guard lock(mu_);
  if (spaces_.count(space_id)) return Error::Plain(kSpaceStorageExists);
  std::filesystem::path path = Path(space_id);
  std::filesystem::path dir = path.parent_path();
  // Making the directory doubles as the existence test. A directory without "space.sqlite" thus
  // counts as existing here, yet as missing in WaitSpaceStorage.
  Result<void> made = platform::PosixFiles().MakeDir(dir, 0700);
  if (!made.ok()) {
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) return Error::Plain(kSpaceStorageExists);
    return std::move(made).error();
  }
  auto space = p2p::space::Space::Create(path, payload.header, payload.acl, std::move(options));
  if (!space.ok()) {
    std::error_code ec;
    // Reached only when this call made the directory, so an earlier space is never deleted.
    std::filesystem::remove_all(dir, ec);
    return std::move(space).error();
  }
  p2p::space::Space* out = space->get();
  spaces_[space_id] = std::move(*space);
  return out;
}

Result<void> StorageProvider::CloseAll() {
  std::lock_guard lock(mu_);
  Result<void> last = Ok();
  for (auto& [id, space] : spaces_) {
    Result<void> closed = space->Close();
    // A failure doesn't stop the loop; if two fail, the later in identifier order is returned.
    if (!closed.ok()) last = std::move(closed);
  }
  spaces_.clear();
  return last;
}

}  // namespace ow::privatenetwork
