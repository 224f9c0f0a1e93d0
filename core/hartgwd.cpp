// hartgwd: the gateway service. Wires every component into the start-up
// order and the worker-group table; the order itself lives in core/service.
#include "core/service.h"

namespace {

// Components join this table as they are built; a null entry is skipped.
constexpr ServiceComponents kComponents = {};

}  // namespace

int main()
{
    RunService(kComponents, ServiceTiming{});
}
