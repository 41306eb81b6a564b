// What the whole-program benches share: the seeded workspace's tasks, the
// tick command a widget drops, percentiles and a process's resident memory.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_text.h"
#include "json/ids.h"
#include "synccore/model.h"

namespace ow::bench {

struct Stats {
  double median, p99, max;
};

inline Stats Summarise(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99), v.back()};
}

// VmRSS and VmHWM of a process, in KiB.
inline std::pair<long, long> Memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

inline std::string TaskID(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "task-bench-%010d", i);
  return id;
}

// The ten fields of tasks [start, end): one change of the seeded workspace
// (20 tasks make 200 operations, the most one change may carry).
inline std::vector<synccore::Operation> SeedOperations(int start, int end) {
  std::vector<synccore::Operation> ops;
  for (int i = start; i < end; ++i) {
    auto op = [&](const std::string& f, const std::string& v) {
      ops.push_back(
          {json::NewUUID(), TaskID(i), "task", f, v, std::vector<SharedText>{}, std::nullopt});
    };
    op("title", "Task number " + std::to_string(i));
    op("details", "Details of task " + std::to_string(i));
    op("completed", "false");
    op("priority", std::to_string(i % 5));
    op("dueDate", "2026-12-" + std::to_string(10 + i % 19));
    op("dueTime", "9:30");
    op("tags", "[]");
    op("checklist", R"([{"id":"a","title":"first","completed":false}])");
    op("recurrence",
       i % 2 == 0 ? R"({"frequency":"weekly","interval":1,"anchor":"2026-12-16"})" : "null");
    op("createdAt", "1797000000000");
  }
  return ops;
}

// The command file a widget drops to tick `task`.
inline std::string Command(const std::string& id, const std::string& task) {
  return R"({"version":1,"id":")" + id + R"(","action":"complete","taskId":")" + task +
         R"(","completed":true,"title":""})";
}

}  // namespace ow::bench
