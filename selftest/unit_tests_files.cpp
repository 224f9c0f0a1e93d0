// Self-tests of the web interface's device file and device-deletion request
// file.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "selftest/unit_tests.h"
#include "selftest/unit_tests_detail.h"
#include "weblink/device_file.h"
#include "weblink/request_files.h"

namespace {

// Replaces the long tag by reading the whole definition, changing one field and writing it back,
// so the other fields keep their stored values. When the read fails, nothing is written and the
// caller is not told.
void SetLongTag(int fileIdx, const char* longTag)
{
    DeviceDefinitionRecord def{};
    if (ReadDeviceRecordByType(fileIdx, DB_RECORD_DEFINITION, kHartCmdIdxNone, &def) != 0) return;
    // Without clearing, a shorter new tag would leave the end of the old text behind it. A tag
    // that fills the field has no closing zero.
    std::memset(def.DeviceLongTag, 0, sizeof def.DeviceLongTag);
    std::memcpy(def.DeviceLongTag, longTag, std::min(std::strlen(longTag), sizeof def.DeviceLongTag));
    WriteDeviceRecordByType(fileIdx, DB_RECORD_DEFINITION, kHartCmdIdxNone, def);
}

// A connected device of the mote, with the long tag; its FileIdx.
int AddTaggedDevice(uint32_t moteId, const char* mac, const char* longTag)
{
    const int fileIdx = WriteNewDeviceRecordEntry(moteId, mac);
    UpdateDeviceStatusByMoteId(moteId, 0);
    // The tag goes in last because SetLongTag needs a stored definition to read, which the new
    // entry provides.
    SetLongTag(fileIdx, longTag);
    return fileIdx;
}

// Brings the data in memory up to date before it goes to the file; the other way round the file
// would lag one change behind.
void UpdateAndWrite()
{
    UpdateBinaryDeviceData();
    WriteBinaryDeviceDataFile();
}

void PrintDeviceFileRecord(const WbmDeviceRecord& r)
{
    std::printf("\n MAC Address is %s ", r.macAddress);
    std::printf("\n MAC Address is %s ", r.macAddressColon);
    std::printf("\n Device Long Tag is %s ", r.deviceLongTag);
    std::printf("\n TimeStamp is %s ", r.timeStamp);
    // The label speaks of a delete flag; the value printed under it is connectedStatus.
    std::printf("\n Device Delete Flag is %d", r.connectedStatus);
    std::printf("\n Slave ID is %d", r.slaveId);
    std::printf("\n Battery Life %f ", static_cast<double>(r.batteryLife));
    std::printf("\n Number of Parents is %u", r.numberOfParents);
    std::printf("\n Device latency is %u", r.deviceLatency);
    std::printf("\n Joins is %u", r.numberOfJoins);
    std::printf("\n Adaptor Flag is %d", r.adaptorFlag);
    std::printf("\n Sub Device Flag is %d", r.subDeviceFlag);
    std::printf("\n Device ID is %u", r.deviceId);
    std::printf("\n IO Card no. is %d", r.ioCardNumber);
    std::printf("\n Channel is %d", r.channelNumber);
    std::printf("\n Number of Sub Devices is %d", r.numberOfSubDevices);
    std::printf("\n pv %f ", static_cast<double>(r.pv));
    std::printf("\n sv %f ", static_cast<double>(r.sv));
    std::printf("\n tv %f ", static_cast<double>(r.tv));
    std::printf("\n qv %f ", static_cast<double>(r.qv));
    std::printf("\n svUnitCode is %d", r.svUnitCode);
    std::printf("\n tvUnitCode is %d", r.tvUnitCode);
    std::printf("\n qvUnitCode is %d", r.qvUnitCode);
    std::printf("\n pvUnitCode is %d", r.pvUnitCode);
    std::printf("\n burstModeControlCode is %d", r.burstModeControlCode);
    std::printf("\n updatePeriod is %u", r.updatePeriod);
    std::printf("\n pollingAddress is %d", r.pollingAddress);
    std::printf("\n flagFDEvent is %d", r.flagFDEvent);
    std::printf("\n subDeviceDrDeadStatus is %d", r.subDeviceDrDeadStatus);
    // The record's disconnected flag, the field after the dead status.
    std::printf("\n Sub-Device Disconnect Flag is %d", r.disconnectedFlag);
}

}  // namespace

// Takes the file through three writes: device one new, device one with another long tag, then
// device two added. Nothing is compared; the printed record is there to be read.
void UNIT_TEST_UpdateBinaryDeviceData()
{
    InitWbmBinaryDeviceFile();
    ClearDeviceDatabase();
    // The access point takes record 0, which has no record in the file, so
    // the two devices are motes 2 and 3 in records 1 and 2.
    WriteNewDeviceRecordEntry(kTestAccessPointMoteId, kTestAccessPointMac);
    const int one = AddTaggedDevice(kUnitTestFileDeviceOne.moteId, kUnitTestFileDeviceOne.mac, "DEVICE_NUMBER_ONE");
    UpdateAndWrite();
    SetLongTag(one, kUnitTestFileDeviceOne.longTag);
    UpdateAndWrite();
    AddTaggedDevice(kUnitTestFileDeviceTwo.moteId, kUnitTestFileDeviceTwo.mac, kUnitTestFileDeviceTwo.longTag);
    UpdateAndWrite();

    // Reads one record from the start of the file, which is device one's because the access point
    // has none. A missing or shorter file prints nothing.
    if (FILE* file = std::fopen(kDeviceInfoFile, "rb"); file != nullptr) {
        uint8_t bytes[kWbmRecordSize] = {};
        if (std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes) {
            WbmDeviceRecord record{};
            DecodeWbmDeviceRecord(bytes, &record);
            PrintDeviceFileRecord(record);
        }
        std::fclose(file);
    }
    FreeWbmBinaryDeviceData();
    RecordUnitTest("UNIT_TEST_UpdateBinaryDeviceData", 1);
}

void UNIT_TEST_RemoveDeletedDevicesFromDatabase()
{
    struct Request {
        uint8_t flag;
        const char* mac;
    };
    // One request with flag 0 and one with flag 1. G to P are not hex digits, so neither address
    // can match a real device.
    constexpr Request kRequests[] = {{0, "AA-BB-CC-DD-EE-FF-GG-HH"}, {1, "II-JJ-KK-LL-MM-NN-OO-PP"}};
    // Append mode keeps requests that already wait in the file.
    FILE* file = std::fopen(kDevicesToDeleteFile, "ab");
    if (file == nullptr) return;
    size_t written = 0;
    for (const Request& r : kRequests) {
        uint8_t record[kDeviceToDeleteRecordSize] = {};
        record[0] = r.flag;
        // The 2 leaves room for the flag byte in front and at least one zero at the end, so an
        // over-long address is cut but stays terminated.
        std::memcpy(record + 1, r.mac, std::min(std::strlen(r.mac), kDeviceToDeleteRecordSize - 2));
        if (std::fwrite(record, 1, sizeof record, file) == sizeof record) ++written;
    }
    if (written != std::size(kRequests)) {
        std::fclose(file);
        return;
    }
    // Closing flushes the buffered records, so they are in the file before the removal starts.
    std::fclose(file);
    RemoveDeletedDevicesFromDatabase();
}
