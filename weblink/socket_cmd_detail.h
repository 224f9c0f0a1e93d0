// Shared by the socket command server and its handlers; not an interface.
#pragma once

#include "weblink/socket_cmd.h"

const SocketCmdPendingLinks& GetSocketCmdPendingLinks();
const SocketCmdTiming& GetSocketCmdTiming();
// A new request: what the previous one's handlers left is forgotten.
void BeginSocketCmdRequest();
