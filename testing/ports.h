// FreeLoopbackPort: a port on 127.0.0.1 free for both TCP and UDP, for the
// node processes a test configures before it starts them.
//
// Ports are drawn at random below the kernel's ephemeral range, so that the
// outgoing connections of the tests running beside this one (whose source
// ports come from that range) cannot take them between the check and the
// node's bind. Thread-safe.
#pragma once

#include <cstdint>

namespace ow::testing {

uint16_t FreeLoopbackPort();

}  // namespace ow::testing
