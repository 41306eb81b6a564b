/*
 * Checks the event text and the hub's registry with sinks that write down the calls they receive.
 * The hub calls its sinks before its own methods return, so each test can compare the recorded
 * calls straight away, without threads or waiting.
 */
#include "server/event_hub.h"

#include <gtest/gtest.h>

#include <vector>

namespace ow::server {
namespace {

// Keeps the calls in order as text, so one comparison checks which calls came, their arguments and
// that nothing else arrived.
struct Recorder : EventSink {
  std::vector<std::string> calls;
  void Change(uint64_t cursor) override { calls.push_back("change " + std::to_string(cursor)); }
  void Revoked() override { calls.push_back("revoked"); }
  void Close() override { calls.push_back("close"); }
};

TEST(FormatEventTest, WritesOneBlockPerEvent) {
  EXPECT_EQ(FormatEvent("change", "{\"cursor\":3}"), "event: change\ndata: {\"cursor\":3}\n\n");
  // Empty data still needs its one "data:" line.
  EXPECT_EQ(FormatEvent("revoked", ""), "event: revoked\ndata: \n\n");
  // A newline inside the data never ends the block early.
  EXPECT_EQ(FormatEvent("x", "a\n\nb"), "event: x\ndata: a\ndata: \ndata: b\n\n");
  EXPECT_EQ(FormatKeepAlive(), ": keep-alive\n\n");
}

TEST(EventHubTest, ChangesReachOnlyTheirWorkspace) {
  EventHub hub;
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  hub.Add("ws-a", "t1", a);
  hub.Add("ws-b", "t2", b);
  hub.PublishChange("ws-a", 7);
  EXPECT_EQ(a->calls, std::vector<std::string>{"change 7"});
  EXPECT_TRUE(b->calls.empty());
}

TEST(EventHubTest, RevokeEndsTheTokensStreamsOnly) {
  EventHub hub;
  auto a1 = std::make_shared<Recorder>();
  auto a2 = std::make_shared<Recorder>();
  auto other = std::make_shared<Recorder>();
  hub.Add("ws", "t1", a1);
  hub.Add("ws", "t1", a2);
  hub.Add("ws", "t2", other);
  // The result counts streams, not hashes: two for "t1" and none for the hash that no stream uses.
  EXPECT_EQ(hub.Revoke({"t1", "unknown"}), 2u);
  EXPECT_EQ(a1->calls, std::vector<std::string>{"revoked"});
  EXPECT_EQ(a2->calls, std::vector<std::string>{"revoked"});
  EXPECT_EQ(hub.size(), 1u);
  // Revoked streams hear nothing more.
  hub.PublishChange("ws", 1);
  EXPECT_EQ(a1->calls.size(), 1u);
  EXPECT_EQ(other->calls, std::vector<std::string>{"change 1"});
}

TEST(EventHubTest, RemovedSinksAreForgotten) {
  EventHub hub;
  auto a = std::make_shared<Recorder>();
  EventHub::Id id = hub.Add("ws", "t", a);
  hub.Remove(id);
  hub.Remove(id);  // twice is harmless
  hub.PublishChange("ws", 1);
  // Remove makes no call itself, so an empty record covers both the removal and the later change.
  EXPECT_TRUE(a->calls.empty());
}

TEST(EventHubTest, ShutdownClosesAllAndRefusesNewSinks) {
  EventHub hub;
  auto a = std::make_shared<Recorder>();
  hub.Add("ws", "t", a);
  hub.Shutdown();
  EXPECT_EQ(a->calls, std::vector<std::string>{"close"});
  auto late = std::make_shared<Recorder>();
  // The refused sink is closed inside Add, so a caller that gets 0 has nothing to remove.
  EXPECT_EQ(hub.Add("ws", "t", late), 0u);
  EXPECT_EQ(late->calls, std::vector<std::string>{"close"});
  EXPECT_EQ(hub.size(), 0u);
}

}  // namespace
}  // namespace ow::server
