/*
 * Keeps credentials in an in-memory map under one mutex; an error set through FailWith is returned
 * by store, load, remove and writability checks before they touch the map.
 */
#include "platform/credentials.h"

namespace ow::platform {

Result<void> MemoryCredentialStore::Store(std::string_view name, std::string_view secret) {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  entries_.insert_or_assign(std::string(name), std::string(secret));
  return Ok();
}

Result<std::optional<std::string>> MemoryCredentialStore::Load(std::string_view name) {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  auto it = entries_.find(name);
  // A missing name is a success holding an empty optional, not an error.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryCredentialStore::Remove(std::string_view name) {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  auto it = entries_.find(name);
  // Removing an absent name also succeeds.
  if (it != entries_.end()) entries_.erase(it);
  return Ok();
}

Result<void> MemoryCredentialStore::CheckWritable(std::string_view) {
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  return Ok();
}

// Passing nullopt ends the failure; entries stored before it are still there.
void MemoryCredentialStore::FailWith(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

// Ignores failure_, so entries can be counted while the other operations fail.
size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace ow::platform
