// One helper per data directory: the program holds an exclusive lock on its
// data directory for as long as it runs; a second one exits 1 with one line
// saying why, and the lock of a helper that was killed is free at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "helper/child_process.h"
#include "testing/temp_dir.h"

namespace ow::helper {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

class DataLockTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& name) {
    auto child = ChildProcess::Start({OW_HELPER_BINARY, "-data-dir", (dir_ / "data").string(),
                                      "-widget-dir", (dir_ / "widgets").string()},
                                     {}, (dir_ / (name + ".log")).string());
    EXPECT_TRUE(child.ok());
    return child.ok() ? std::move(child).value() : nullptr;
  }
  // True once the helper answers a status request (it then holds the lock).
  bool Serving(ChildProcess& child) {
    if (!child.Write("{\"id\":\"s\",\"method\":\"status\"}\n").ok()) return false;
    for (int i = 0; i < 20; ++i) {
      std::optional<std::string> line = child.ReadLine(milliseconds(15000));
      if (!line) return false;
      if (line->find("\"id\":\"s\"") != std::string::npos) return true;
    }
    return false;
  }
  std::string Log(const std::string& name) {
    std::ifstream in(dir_ / (name + ".log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ow::testing::TempDir dir_;
};

TEST_F(DataLockTest, ASecondHelperOnTheSameDirectoryExitsWithOneLine) {
  auto first = Start("first");
  ASSERT_TRUE(Serving(*first));
  auto second = Start("second");
  EXPECT_EQ(second->Wait(milliseconds(10000)), 1);
  EXPECT_EQ(Log("second"),
            "ostrelo-widget-helper: another helper is already using the data directory " +
                (dir_ / "data").string() + "\n");
  // The first goes on serving.
  EXPECT_TRUE(Serving(*first));
}

TEST_F(DataLockTest, TheLockIsFreeOnceTheHelperEndsOrIsKilled) {
  auto first = Start("first");
  ASSERT_TRUE(Serving(*first));
  first->CloseInput();
  EXPECT_EQ(first->Wait(milliseconds(10000)), 0);
  auto second = Start("second");
  ASSERT_TRUE(Serving(*second));
  second->Kill();
  second->Wait(milliseconds(10000));
  auto third = Start("third");
  EXPECT_TRUE(Serving(*third));
}

}  // namespace
}  // namespace ow::helper
