/*
 * Runs WidgetHost with a shell command that adds a line to a file at each start, so starts can be
 * counted from outside and compared with launches().
 */
#include "companion/widget_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "companion/qt_test_support.h"
#include "testing/temp_dir.h"

namespace ow::companion {
namespace {

using testing::WaitFor;

class WidgetHostTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::EnsureApp(); }
  // A stand-in host that counts its starts and runs until it is ended.
  WidgetHostOptions Options() {
    WidgetHostOptions o;
    o.program = "/bin/sh";
    // exec replaces the shell with sleep, so the process id the host reports is the one that
    // receives the signals.
    o.arguments = {"-c", "echo x >> '" + QString::fromStdString((dir_ / "starts").string()) +
                             "'; exec sleep 600"};
    o.restart_delay_ms = 50;
    return o;
  }
  int Starts() {
    const std::string text = ReadFileOr(dir_ / "starts");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  static std::string ReadFileOr(const std::filesystem::path& p) {
    return std::filesystem::exists(p) ? ow::testing::ReadFile(p) : std::string();
  }
  ow::testing::TempDir dir_;
};

TEST_F(WidgetHostTest, AHostThatEndsIsStartedAgainUntilStopped) {
  WidgetHost host(Options());
  host.start();
  host.start();  // already running: nothing more
  ASSERT_TRUE(WaitFor([&] { return Starts() == 1; }));
  EXPECT_TRUE(host.running());
  const qint64 first = host.processId();
  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Starts() == 2 && host.running(); }));
  EXPECT_NE(host.processId(), first);
  EXPECT_EQ(host.launches(), 2);

  const qint64 second = host.processId();
  host.stop();
  host.stop();
  EXPECT_FALSE(host.running());
  // Signal 0 sends nothing and only tests whether the process exists.
  EXPECT_NE(::kill(static_cast<pid_t>(second), 0), 0);  // gone
  // Four times the 50 ms restart delay, so a restart still pending after stop() would show up as a
  // third start.
  testing::Spin(200);
  EXPECT_EQ(Starts(), 2);
  host.start();  // stopped for good
  EXPECT_FALSE(host.running());
}

TEST_F(WidgetHostTest, AMissingProgramIsRetriedWithoutEnding) {
  WidgetHostOptions o = Options();
  o.program = QString::fromStdString((dir_ / "missing").string());
  WidgetHost host(o);
  host.start();
  // Launches that fail count too, so three means the first attempt and two retries through the
  // timer.
  ASSERT_TRUE(WaitFor([&] { return host.launches() >= 3; }));
  host.stop();
}

}  // namespace
}  // namespace ow::companion
