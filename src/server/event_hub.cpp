/*
 * Formats server-sent events and keeps the registry of open streams. Add, Remove, PublishChange,
 * Revoke and Shutdown take the same lock, so a sink is either registered before a call goes round
 * or misses it entirely.
 */
#include "server/event_hub.h"

#include <unordered_set>

namespace ow::server {

std::string FormatEvent(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ").append(name).append("\n");
  // Each line of the data is its own "data:" line, so a newline inside it
  // cannot end the block early.
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    // On the last line nl is npos, and substr cuts the oversized count to what is left. Empty data
    // still gives one "data: " line.
    out.append("data: ").append(data.substr(start, nl - start)).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out.append("\n");
  return out;
}

std::string FormatKeepAlive() { return ": keep-alive\n\n"; }

EventHub::Id EventHub::Add(const std::string& workspace, const std::string& token_hash,
                           std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  // Checked under the lock that Shutdown holds: a sink is either closed in its loop or refused
  // here. Real ids start at 1, so 0 is free to mean refused.
  if (closed_) {
    sink->Close();
    return 0;
  }
  Id id = next_++;
  entries_.emplace(id, Entry{workspace, token_hash, std::move(sink)});
  return id;
}

void EventHub::Remove(Id id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void EventHub::PublishChange(const std::string& workspace, uint64_t cursor) {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : entries_) {
    if (e.workspace == workspace) e.sink->Change(cursor);
  }
}

size_t EventHub::Revoke(const std::vector<std::string>& token_hashes) {
  std::unordered_set<std::string> hashes(token_hashes.begin(), token_hashes.end());
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (hashes.contains(it->second.token_hash)) {
      it->second.sink->Revoked();
      // erase returns the next entry, which keeps the iterator valid while removing.
      it = entries_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

void EventHub::Shutdown() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [id, e] : entries_) e.sink->Close();
  entries_.clear();
}

size_t EventHub::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace ow::server
