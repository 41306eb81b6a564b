// EventHub: the open update streams ("GET /api/v1/events") by workspace and
// token, and the text of what they send.
//
// A stream registers an EventSink; the hub tells every sink of a workspace
// when changes were stored there, and tells the sinks of a revoked token that
// their access ended. Sinks must not block: the HTTP adapter's sinks only
// queue the text for an asynchronous write.
//
// Thread-safe: one lock guards the registry; sinks are called with it held,
// so a sink must not call back into the hub from Change/Revoked/Close.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ow::server {

// The text of one server-sent event: "event: <name>\ndata: <data>\n\n".
std::string FormatEvent(std::string_view name, std::string_view data);
// A comment that keeps an idle stream (and the proxies on its way) alive.
std::string FormatKeepAlive();

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Changes were stored; `cursor` is the workspace's new feed end.
  virtual void Change(uint64_t cursor) = 0;
  // The stream's token was revoked: send "revoked", then end the stream.
  virtual void Revoked() = 0;
  // The server is shutting down: end the stream without an event.
  virtual void Close() = 0;
};

class EventHub {
 public:
  using Id = uint64_t;

  // Registers a sink for `workspace` opened with the token whose hash is
  // `token_hash`. After Shutdown() the sink is closed at once and 0 returned.
  Id Add(const std::string& workspace, const std::string& token_hash,
         std::shared_ptr<EventSink> sink);
  // Forgets a sink (no call is made to it). Unknown ids are ignored.
  void Remove(Id id);

  void PublishChange(const std::string& workspace, uint64_t cursor);
  // Tells the sinks of these tokens and forgets them; returns how many.
  size_t Revoke(const std::vector<std::string>& token_hashes);
  // Closes every sink, forgets them all and refuses new ones.
  void Shutdown();

  size_t size() const;

 private:
  struct Entry {
    std::string workspace;
    std::string token_hash;
    std::shared_ptr<EventSink> sink;
  };
  mutable std::mutex mu_;
  Id next_ = 1;                  // GUARDED_BY(mu_)
  std::map<Id, Entry> entries_;  // GUARDED_BY(mu_)
  bool closed_ = false;          // GUARDED_BY(mu_)
};

}  // namespace ow::server
