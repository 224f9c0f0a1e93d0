// The stand-in's loopback listening sockets.
#pragma once

#include <cstdint>

namespace nmsim {

// A TCP socket listening on 127.0.0.1:port (address reuse on), or -1.
int ListenOnLoopback(uint16_t port, int backlog = 4);

}  // namespace nmsim
