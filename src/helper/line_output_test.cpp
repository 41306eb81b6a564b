#include "helper/line_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace ow::helper {
namespace {

using std::chrono::seconds;

// A reader of the output that takes no line until let go, as a companion
// that stopped reading a full pipe: the first line's write blocks.
class SlowReader {
 public:
  LineOutput::WriteFn Writer() {
    return [this](std::string_view line) {
      std::unique_lock lock(mu_);
      ++calls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // Waits until a write is under way (blocked, unless let go).
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(5), [&] { return calls_ > 0; });
  }
  void LetGo() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The lines written, once there are `n` of them (or after 5 s).
  std::vector<std::string> Lines(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, seconds(5), [&] { return lines_.size() >= n; });
    return lines_;
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t calls_ = 0;
  std::vector<std::string> lines_;
};

TEST(LineOutputTest, LinesKeepTheirOrderAndAResponseWaitsForItsLine) {
  LineOutput out;
  SlowReader reader;
  reader.LetGo();
  out.Install(reader.Writer());
  out.Post("e1");
  out.Write("r1");  // returns once written: e1 went before it
  EXPECT_EQ(reader.Lines(2), (std::vector<std::string>{"e1", "r1"}));
  out.Post("e2");
  out.Write("r2");
  EXPECT_EQ(reader.Lines(4), (std::vector<std::string>{"e1", "r1", "e2", "r2"}));
}

TEST(LineOutputTest, EventsDoNotWaitForAReaderThatStoppedAndTheOldestAreDropped) {
  LineOutput out(/*max_events=*/2);
  SlowReader reader;
  out.Install(reader.Writer());
  auto answer = std::async(std::launch::async, [&] { out.Write("r1"); });
  ASSERT_TRUE(reader.WaitBlocked());                     // r1 is being written and stays so
  for (const char* e : {"e1", "e2", "e3"}) out.Post(e);  // none of them waits
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  reader.LetGo();
  answer.get();
  out.Write("r2");
  EXPECT_EQ(reader.Lines(4), (std::vector<std::string>{"r1", "e2", "e3", "r2"}));
}

TEST(LineOutputTest, StoppingFinishesTheLineUnderWayAndDropsTheRest) {
  LineOutput out;
  SlowReader reader;
  out.Install(reader.Writer());
  out.Post("e1");
  ASSERT_TRUE(reader.WaitBlocked());
  out.Post("e2");
  auto answer = std::async(std::launch::async, [&] { out.Write("r1"); });
  auto stopped = std::async(std::launch::async, [&] { out.Install(nullptr); });
  // Install(nullptr) waits for the line being written.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  reader.LetGo();
  stopped.get();
  answer.get();  // released, whether it was queued before the stop or not
  out.Post("e3");
  out.Write("r2");  // no writer: returns at once
  EXPECT_EQ(reader.Lines(1), std::vector<std::string>{"e1"});
  EXPECT_EQ(reader.calls(), 1u);
}

TEST(LineOutputTest, NothingIsWrittenBeforeAWriterIsInstalled) {
  LineOutput out;
  out.Post("early");
  out.Write("early answer");
  SlowReader reader;
  reader.LetGo();
  out.Install(reader.Writer());
  out.Write("r1");
  EXPECT_EQ(reader.Lines(1), std::vector<std::string>{"r1"});
}

}  // namespace
}  // namespace ow::helper
