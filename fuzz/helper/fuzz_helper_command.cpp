// Command files: decoding and checking arbitrary bytes. An accepted command
// must satisfy every rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = ow::helper::ParseCommand(text);
  if (command.ok()) {
    if (command->version != 1 || command->action != "complete" ||
        !ow::helper::ValidIdentifier(command->id) || command->task_id.size() < 16 ||
        command->task_id.size() > 128) {
      std::abort();
    }
  }
  return 0;
}
