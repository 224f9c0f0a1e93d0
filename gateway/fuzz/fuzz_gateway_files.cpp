// The gateway's own files as the service reads them back: the configuration
// change counter file, the command 18 data file and the configuration's
// long tag and message (UTF-8 in the file, Latin-1 for HART), the tag then
// written back as configuration text. The first byte picks the file; the
// rest is its content.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/xml.h"
#include "gateway/gateway_state.h"

namespace {

void WriteFile(const char* path, const uint8_t* data, size_t size)
{
    if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (InitXmlParser(), true);
    (void)initialised;
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t* in = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 3) {
    case 0: {
        WriteFile(kConfigChangeCounterFile, in, n);
        uint32_t changed = 7;
        const uint16_t counter = ReadConfigChangeCounterFile(&changed);
        if (n < kConfigChangeCounterRecordSize && (counter != 0 || changed != 7)) __builtin_trap();
        break;
    }
    case 1: {
        WriteFile(kGatewayCmdDataFile, in, n);
        uint8_t record[kGatewayCmdDataSize] = {};
        if ((ReadGatewayCmdData(record) == 0) != (n >= kGatewayCmdDataSize)) __builtin_trap();
        break;
    }
    default: {
        WriteFile(kCurrentConfigFile, in, n);
        for (int which : {kConfigStringLongTag, kConfigStringMessage}) {
            char text[kConfigStringSize];
            if (ReadGeneralConfigString(which, text) != 0) continue;
            if (text[kConfigStringSize - 1] != '\0') __builtin_trap();
            // Any tag read must go back into the file as text.
            char back[kConfigTextSize];
            if (LongTagToConfigText(reinterpret_cast<const uint8_t*>(text), back) != 0) __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
