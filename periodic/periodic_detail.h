// Inside the Periodic module: the handshake's share of the hooks.
#pragma once

#include "periodic/periodic.h"

void SetHandshakeHooks(const PeriodicHooks& hooks);
