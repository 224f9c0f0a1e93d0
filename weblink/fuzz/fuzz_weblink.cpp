// What the web interface hands the service, through the real readers: the
// first byte picks the socket command parser, the device file restore, the
// devices-to-delete file or the modified-slave-ids file; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/os.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "weblink/device_file.h"
#include "weblink/request_files.h"
#include "weblink/socket_cmd.h"

namespace {

constexpr const char* kDeviceMac = "00-1B-1E-F9-00-00-00-02";

bool SetUp()
{
    if (InitializeDatabase() != 0 || CreateDeviceFileSemaphore() != 0) return false;
    WriteNewDeviceRecordEntry(1, "00-1B-1E-F9-00-00-00-01");
    WriteNewDeviceRecordEntry(2, kDeviceMac);
    return true;
}

void WriteFile(const char* path, const uint8_t* data, size_t size)
{
    if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

// Every input meets the same database: the access point and one device.
void ResetDevices()
{
    for (int idx = 1; idx < kDatabaseCapacity; ++idx) ClearDeviceFromDatabase(idx);
    WriteNewDeviceRecordEntry(2, kDeviceMac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = SetUp();
    if (!ready || size < 1) return 0;
    const uint8_t* in = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 4) {
    case 0: {
        // An exact-size copy, so a read past the received bytes is caught.
        std::vector<char> exact(in, in + n);
        SocketCommandRequest request;
        if (ParseSocketCommandRequest(exact.data(), exact.size(), &request) == 0) {
            if (request.numVariables < 1 || request.numVariables > 2) __builtin_trap();
            if (strnlen(request.values[0], kSocketCmdValueSize) >= kSocketCmdValueSize) __builtin_trap();
        }
        char reply[kSocketCmdReplySize];
        FormatSocketCommandReply(reply, sizeof reply, request.name, FindSocketCommand(request.name));
        break;
    }
    case 1:
        WriteFile("//usr//tolqlog//DEVICEINFOFILE", in, n > kWbmRecordSize * 4 ? kWbmRecordSize * 4 : n);
        ReadWBMBinaryFile();
        ResetDevices();
        break;
    case 2:
        WriteFile(kDevicesToDeleteFile, in, n);
        RemoveDeletedDevicesFromDatabase();
        ResetDevices();
        break;
    default:
        WriteFile(kModifiedSlaveIdsFile, in, n);
        ProcessModifiedSlaveIds();
        ResetDevices();
        break;
    }
    return 0;
}
