// kvbctl option [arguments]; the exit status is the result's low byte.
#include <cstdio>

#include "tools/kvbctl/kvbctl.h"

int main(int argc, char** argv)
{
    const int result = argc < 2 ? 0 : DispatchCommand(argc, argv);
    std::fflush(stdout);
    return result & 0xFF;
}
