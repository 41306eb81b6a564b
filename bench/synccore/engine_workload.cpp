// Writes the engine benchmarks' workload file (see workload.h):
//   engine_workload <path>
#include <cstdio>

#include "workload.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_workload <path>\n");
    return 2;
  }
  auto written = ow::bench::WriteWorkload(ow::bench::GenerateWorkload(), argv[1]);
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
