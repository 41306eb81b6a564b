/*
 * Loads a private key from its text file and creates that file on first use. LoadOrCreateKeyFile
 * chooses between the two: a path that exists goes through LoadKeyFile with its mode and content
 * checks, a missing one gets a new key from WriteKeyFile. Exclusive creation settles a race
 * between creators, since the loser's write fails and it turns to the file now there.
 */
#include "p2p/key_file.h"

#include <string>

#include "json/encoding.h"

namespace ow::p2p {

namespace fs = std::filesystem;

Result<objecttree::PrivKey> LoadKeyFile(platform::Files& files, const fs::path& path) {
  OW_ASSIGN_OR_RETURN(std::optional<platform::FileInfo> info, files.Stat(path));
  if (!info || info->type != platform::FileType::kRegular) {
    return Error::Plain("invalid key file");
  }
  // 077 covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((info->mode & 077) != 0) return Error::Plain("key file is open to other users (chmod 600)");
  OW_ASSIGN_OR_RETURN(std::string text, files.ReadFile(path));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Result<std::vector<uint8_t>> bytes = json::Unbase64(text);
  if (!bytes.ok()) return Error::Plain("invalid key file", std::move(bytes).error());
  Result<objecttree::PrivKey> key = objecttree::PrivKey::Decode(*bytes);
  if (!key.ok()) return Error::Plain("invalid key file", std::move(key).error());
  return key;
}

Result<void> WriteKeyFile(platform::Files& files, const fs::path& path,
                          const objecttree::PrivKey& key) {
  if (path.has_parent_path())
    OW_RETURN_IF_ERROR(platform::MakeDirs(files, path.parent_path(), 0700));
  const std::vector<uint8_t> bytes = key.Encode();
  OW_ASSIGN_OR_RETURN(std::unique_ptr<platform::WritableFile> file,
                      files.CreateExclusive(path, 0600));
  OW_RETURN_IF_ERROR(file->Append(json::Base64(bytes) + "\n"));
  // The content is synced before the close and the directory after it, because the new name needs
  // its own sync to survive a crash.
  OW_RETURN_IF_ERROR(file->Sync());
  OW_RETURN_IF_ERROR(file->Close());
  if (path.has_parent_path()) OW_RETURN_IF_ERROR(files.SyncDir(path.parent_path()));
  return Ok();
}

Result<objecttree::PrivKey> LoadOrCreateKeyFile(platform::Files& files, const fs::path& path) {
  OW_ASSIGN_OR_RETURN(std::optional<platform::FileInfo> info, files.Stat(path));
  if (!info) {
    objecttree::PrivKey key = objecttree::PrivKey::Generate();
    Result<void> written = WriteKeyFile(files, path, key);
    if (written.ok()) return key;
    // Another process may have created it first: use its key.
    OW_ASSIGN_OR_RETURN(std::optional<platform::FileInfo> now, files.Stat(path));
    // There is still no file, so the write failed for another reason, and that error is the one to
    // report.
    if (!now) return std::move(written).error();
  }
  return LoadKeyFile(files, path);
}

}  // namespace ow::p2p
