// Web interface socket commands through the parse and their handlers, as the
// command thread runs them: a database with the access point and one device,
// the Modbus mapping tables, no manager client (every manager call fails at
// once) and waits cut to nothing. After each input the debug sections a
// command switched on, the configuration file a command rewrote, the
// schedule an export wrote and the mapping a command made current are put
// back, so every input meets the same service (a switch away from a current
// mapping would wait for the Modbus thread, which does not run here). What
// switched-on sections print goes nowhere.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "modbus/modbus_mapping.h"
#include "weblink/io_schedule.h"
#include "weblink/socket_cmd.h"

namespace {

std::string g_config;  // the sandbox's configuration file as it was at the start

uint64_t g_now = 0;
// The migration's clock: every look moves a minute on, so its time limit ends it at once.
uint64_t SteppingClock() { return g_now += 60000; }
int NoRefresh() { return 0; }

std::string ReadWhole(const char* path)
{
    std::string text;
    if (FILE* f = std::fopen(path, "rb")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

void WriteWhole(const char* path, const std::string& text)
{
    if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fnCloseLogger();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    InitXmlParser();
    InitDebugSections();
    if (InitializeDatabase() != 0 || CreateDeviceFileSemaphore() != 0 || AllocModbusMappingTables() != 0 ||
        CreateSocketCmdMutex() != 0)
        std::abort();
    if (WriteNewDeviceRecordEntry(1, "00-1B-1E-F9-00-00-00-01") < 0) std::abort();
    const int idx = WriteNewDeviceRecordEntry(2, "00-1B-1E-F9-00-00-00-02");
    if (idx < 0 || WriteDeviceDefinitionText(idx, 13, "FT-101") != 0) std::abort();
    SocketCmdTiming timing;
    timing.migrationPassMs = 0;
    timing.migrationLimitMs = 1;
    timing.fastPipePollMs = 0;
    timing.fastPipePolls = 1;
    timing.fastPipeSettleMs = 0;
    timing.nowMs = SteppingClock;
    SetSocketCmdTiming(timing);
    SetSocketCmdRefreshCommand(NoRefresh);
    g_config = ReadWhole(kCurrentConfigFile);
    if (g_config.empty()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kSocketCmdReceiveSize) return 0;
    // Exactly what one receive gave, so a read past it is caught.
    const std::vector<char> bytes(data, data + size);
    char name[kSocketCmdNameSize];
    const int result = ParseAndProcessRequestDataFromSocket(bytes.data(), bytes.size(), name);
    if (std::memchr(name, 0, sizeof name) == nullptr) __builtin_trap();
    char reply[kSocketCmdReplySize];
    const size_t n = FormatSocketCommandReply(reply, sizeof reply, name, result);
    if (n >= sizeof reply || reply[n] != '\0') __builtin_trap();
    InitDebugSections();
    const int command = FindSocketCommand(name);
    if (command == SOCKET_CMD_MAPPING_SWITCH || command == SOCKET_CMD_MAPPING_UPLOAD) {
        FreeModbusMappingTables();
        if (AllocModbusMappingTables() != 0) __builtin_trap();
    }
    // An exported schedule would otherwise be the next upload's input.
    if (command == SOCKET_CMD_IO_SCHEDULE_EXPORT) unlink(kIoScheduleFile);
    if (ReadWhole(kCurrentConfigFile) != g_config) WriteWhole(kCurrentConfigFile, g_config);
    return 0;
}
