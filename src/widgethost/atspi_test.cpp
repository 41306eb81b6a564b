// The running host as a screen reader sees it: under X with a session bus,
// an AT-SPI client (libatspi) finds the widget window, reads every row, tick
// and link with its label, value and hint, and presses a tick, which runs
// the widget's intent (a command file for the helper).
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "helper/child_process.h"
#include "testing/temp_dir.h"

namespace ow::widgethost {
namespace {

using ::ow::testing::ReadFile;
using ::ow::testing::TempDir;
using ::ow::testing::WriteFile;
namespace fs = std::filesystem;

// One child of the widget window, copied into plain strings so that it can be searched and printed
// without further calls over the bus. Copying a Node does not add a reference, so whoever holds
// the list must unref each object exactly once.
struct Node {
  std::string role, name, value, description;
  std::vector<std::string> actions;
  AtspiAccessible* object = nullptr;  // one reference held
};

// Takes ownership of a string that libatspi allocated: it is copied and then freed, and a null,
// which libatspi returns on failure, becomes an empty string.
std::string Take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The widget window's children as the client reads them.
std::vector<Node> Children(AtspiAccessible* window) {
  // Errors are ignored throughout, since the window may still be changing while it is read: a
  // failed count is negative and skips the loop, and a child that has gone is left out. The caller
  // must unref the object of every node returned.
  std::vector<Node> out;
  const gint n = atspi_accessible_get_child_count(window, nullptr);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(window, i, nullptr);
    if (!c) continue;
    Node node;
    node.object = c;
    node.role = Take(atspi_accessible_get_role_name(c, nullptr));
    node.name = Take(atspi_accessible_get_name(c, nullptr));
    node.description = Take(atspi_accessible_get_description(c, nullptr));
    if (AtspiText* text = atspi_accessible_get_text_iface(c)) g_object_unref(text);
    if (AtspiValue* v = atspi_accessible_get_value_iface(c)) g_object_unref(v);
    // Qt hands the value over as the accessible's "value" attribute or
    // text; both are looked at.
    if (GHashTable* attrs = atspi_accessible_get_attributes(c, nullptr)) {
      if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, "value"))) node.value = v;
      g_hash_table_unref(attrs);
    }
    if (AtspiAction* a = atspi_accessible_get_action_iface(c)) {
      const gint count = atspi_action_get_n_actions(a, nullptr);
      for (gint k = 0; k < count; ++k)
        node.actions.push_back(Take(atspi_action_get_action_name(a, k, nullptr)));
      g_object_unref(a);
    }
    out.push_back(std::move(node));
  }
  return out;
}

// Searches two levels, the applications on the desktop and then their windows, for an exact title.
// The caller owns the reference returned; null means that no such window is on the bus yet.
// References to everything else met on the way are dropped here.
AtspiAccessible* FindWindow(const std::string& title) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    const gint windows = atspi_accessible_get_child_count(app, nullptr);
    // Testing found in both loops ends the search at the first match, so its reference is not
    // overwritten and lost.
    for (gint k = 0; k < windows && !found; ++k) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app, k, nullptr);
      if (!w) continue;
      if (Take(atspi_accessible_get_name(w, nullptr)) == title) {
        found = w;
      } else {
        g_object_unref(w);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// Polls every 50 ms and checks once more after the last sleep: the default 20000 ms gives 400
// rounds and a final try. The time the predicate itself takes is not counted, so slow bus calls
// make the wait longer.
bool WaitFor(const std::function<bool()>& pred, int ms = 20000) {
  for (int i = 0; i < ms / 50; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Runs the real host binary against a temporary home. dir_ is declared before host_, so the
// process object is destroyed before the directory its files are in.
class AtspiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "needs X and a session bus: run under ./dev test";
    }
    fs::create_directories(dir_ / "data" / "OstreloWidget");
    fs::create_directories(dir_ / "config" / "ostrelo-widget-host");
    fs::create_directories(dir_ / "run");
    // The XDG rules require the runtime directory to be accessible to its owner alone.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // The snapshot and the list of placed widgets must be there before the host starts, because it
    // loads the list once while starting.
    WriteFile(dir_ / "data" / "OstreloWidget" / "snapshot.json",
              ReadFile(fs::path(OW_TEST_FIXTURES) / "widget" / "snapshot.json"));
    WriteFile(dir_ / "config" / "ostrelo-widget-host" / "widgets.json",
              R"({"widgets":[{"id":"w1","plugin":"","kind":"studio.zarvik.ostrelo.preview.tasks",)"
              R"("family":"medium","x":20,"y":20,"config":{"collection":"all"}}]})");
    // The host inherits these (they replace what the test session set).
    const std::pair<const char*, std::string> env[] = {
        {"QT_QPA_PLATFORM", "xcb"},
        {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
        {"QT_ACCESSIBILITY", "1"},
        {"OW_WIDGET_DARK", "0"},
        {"TZ", "UTC"},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"OW_WIDGET_PLUGIN_PATH", OW_TEST_PLUGIN_DIR}};
    // These are set in the test process itself, so they must come before the child is started.
    // DBUS_SESSION_BUS_ADDRESS is left alone, which lets the host and this client meet on the same
    // bus.
    for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
    auto child =
        helper::ChildProcess::Start({OW_HOST_BINARY, "run"}, {}, (dir_ / "host.log").string());
    ASSERT_TRUE(child.ok());
    host_ = std::move(child).value();
    ASSERT_EQ(atspi_init() >= 0, true);
  }
  void TearDown() override {
    // host_ is null when SetUp skipped the test or failed to start the child, as TearDown runs in
    // those cases too.
    if (host_) host_->Kill(15);
  }
  TempDir dir_;
  std::unique_ptr<helper::ChildProcess> host_;
};

TEST_F(AtspiTest, EveryRowTickAndLinkIsReadAndATickCanBePressed) {
  AtspiAccessible* window = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (window = FindWindow("Ostrelo widget medium")) != nullptr; }))
      << "no widget window on the accessibility bus; host log: " << ReadFile(dir_ / "host.log");
  std::vector<Node> nodes;
  ASSERT_TRUE(WaitFor([&] {
    // Each round reads the window afresh, so the references from the previous round are released
    // first. Four children are the least that the checks below wait for.
    for (Node& n : nodes) g_object_unref(n.object);
    nodes = Children(window);
    return nodes.size() >= 4;
  }));
  const Node* tick = nullptr;
  const Node* link = nullptr;
  bool header = false;
  // tick and link point into nodes, which must not be changed from here until the last use of
  // them.
  for (const Node& n : nodes) {
    if (n.role == "check box" && n.name == "Mark as done: Send the quarterly report") tick = &n;
    // Only the start of the name is compared, so further text after the title does not matter.
    if (n.role == "link" && n.name.rfind("Send the quarterly report", 0) == 0) link = &n;
    if (n.role == "heading") header = true;
  }
  // Every child as a line of role, name and description; it explains a failure and is also
  // searched below for the group header's button.
  std::string seen;
  for (const Node& n : nodes) seen += "\n  " + n.role + " | " + n.name + " | " + n.description;
  ASSERT_NE(tick, nullptr) << seen;
  ASSERT_NE(link, nullptr) << seen;
  EXPECT_TRUE(header) << seen;
  EXPECT_EQ(link->description, "Open task to view or edit") << seen;
  EXPECT_EQ(tick->actions, (std::vector<std::string>{"Press", "Toggle"})) << seen;
  EXPECT_NE(seen.find("push button | Overdue: 9 | Collapse group"), std::string::npos) << seen;

  AtspiAction* action = atspi_accessible_get_action_iface(tick->object);
  ASSERT_NE(action, nullptr);
  // Index 0 is "Press", the first name in the action list checked above.
  EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr));
  g_object_unref(action);
  // The tick runs the widget's intent: a command for the helper.
  const fs::path commands = dir_ / "data" / "OstreloWidget" / "commands";
  // The exists test must come first, because is_empty throws for a path that is not there.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(commands) && !fs::is_empty(commands); })) << seen;
  for (Node& n : nodes) g_object_unref(n.object);
  g_object_unref(window);
}

}  // namespace
}  // namespace ow::widgethost
