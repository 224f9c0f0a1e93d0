// Self-tests of the HART answer decoding: canned answers stored and parsed
// the way the WiHart Rx thread does it, read back and printed field by field;
// command 77 unwrapping to a record found by its unique address, and the
// packaging of a sub-device request into command 77.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "core/bytes.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/queue.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "selftest/unit_tests.h"
#include "selftest/unit_tests_detail.h"

namespace {

// Feeds canned HART answers through the steps a received answer takes and prints the result field
// by field. ReadCanned makes a message from hex text, MakeUnitTestDevices supplies the record,
// StoreAndParse writes and parses the answer, and PrintStored reads it back from the database and
// prints it through a table of Field rows. A second runner unwraps command 77 first and finds the
// record by unique address. The runners clear the shared database before and after, and the tests
// record 1 in every case, so the decoding is judged from the printed values.
enum class FieldKind : uint8_t { U8, U16, U32, FLOAT, FLOAT_PLAIN, TEXT, PACKED };

struct Field {
    const char* label;
    // Counted from the first data byte, after the six header bytes have been taken off.
    uint8_t offset;
    FieldKind kind;
    uint8_t size = 0;  // TEXT and PACKED: bytes
};

// Reaches up to offset 21, so a full answer has 22 bytes. The answer wrapped in command 77 below
// carries only 12, and the fields from offset 12 on lie beyond it.
constexpr Field kCmd0Fields[] = {
    {"Data254", 0, FieldKind::U8},
    {"eExpandedDeviceType", 1, FieldKind::U16},
    {"MinimumNumberOfPreamblesReq", 3, FieldKind::U8},
    {"HARTProtocolMajorRevisionNumber", 4, FieldKind::U8},
    {"DeviceRevisionLevel", 5, FieldKind::U8},
    {"SoftwareRevisionLevel", 6, FieldKind::U8},
    {"HWRevLevelANDePhysicalSigCode", 7, FieldKind::U8},
    {"FlagAssignments", 8, FieldKind::U8},
    {"DeviceID[0]", 9, FieldKind::U8},
    {"DeviceID[1]", 10, FieldKind::U8},
    {"DeviceID[2]", 11, FieldKind::U8},
    {"MinimumNumberOfPreamblesSend", 12, FieldKind::U8},
    {"MaximumNumberOfDeviceVariables", 13, FieldKind::U8},
    {"ConfigurationChangeCounter", 14, FieldKind::U16},
    {"ExtendedFieldDeviceStatus", 16, FieldKind::U8},
    {"eMfgIdentificationCode", 17, FieldKind::U16},
    {"ePrivateLabelDistributorCode", 19, FieldKind::U16},
    {"eDeviceProfile", 21, FieldKind::U8},
};
constexpr Field kCmd1Fields[] = {
    {"ePrimaryVariableUnits", 0, FieldKind::U8},
    {"PrimaryVariable", 1, FieldKind::FLOAT},
};
// A current of 4 bytes, then four groups of one unit byte and one 4-byte value, which puts the
// groups at 4, 9, 14 and 19.
constexpr Field kCmd3Fields[] = {
    {"PvLoopCurrent", 0, FieldKind::FLOAT}, {"ePvUnitCode", 4, FieldKind::U8}, {"Pv", 5, FieldKind::FLOAT},
    {"eSvUnitCode", 9, FieldKind::U8},      {"Sv", 10, FieldKind::FLOAT},      {"eTvUnitCode", 14, FieldKind::U8},
    {"Tv", 15, FieldKind::FLOAT},           {"eQvUnitCode", 19, FieldKind::U8}, {"Qv", 20, FieldKind::FLOAT},
};
constexpr Field kCmd7Fields[] = {
    {"u8PollingAddress", 0, FieldKind::U8},
    {"eLoopCurrentMode", 1, FieldKind::U8},
};
// Every slot of command 9 prints under the labels of slot 0.
constexpr Field kCmd9Fields[] = {
    {"u8ExtendedFieldDeviceStatus", 0, FieldKind::U8},
#define CMD9_SLOT(s)                                                            \
    {"u8DeviceVariableCodeS0", 1 + 8 * (s), FieldKind::U8},                    \
        {"eDeviceVariableClassificationS0", 2 + 8 * (s), FieldKind::U8},       \
        {"eUnitsCodeS0", 3 + 8 * (s), FieldKind::U8},                          \
        {"DeviceVariableValueS0", 4 + 8 * (s), FieldKind::FLOAT},              \
        {"u8DeviceVariableStatusS0", 8 + 8 * (s), FieldKind::U8}
    CMD9_SLOT(0), CMD9_SLOT(1), CMD9_SLOT(2), CMD9_SLOT(3),
    CMD9_SLOT(4), CMD9_SLOT(5), CMD9_SLOT(6), CMD9_SLOT(7),
#undef CMD9_SLOT
};
// The sizes count packed bytes. Packed ASCII holds 4 characters in 3 bytes, so 6 bytes print as 8
// characters and 12 as 16.
constexpr Field kCmd13Fields[] = {
    {"u8Tag", 0, FieldKind::PACKED, 6},
    {"u8Descriptor", 6, FieldKind::PACKED, 12},
};
constexpr Field kCmd20Fields[] = {{"LongTag", 0, FieldKind::TEXT, 32}};
constexpr Field kCmd74Fields[] = {
    {"MaxNumIO", 0, FieldKind::U8},           {"MaxNumChannels", 1, FieldKind::U8},
    {"MaxNumSubDevicePerChannel", 2, FieldKind::U8}, {"NumberOfDevices", 3, FieldKind::U16},
    {"MaxNumDelayResponse", 5, FieldKind::U8}, {"eMasterMode", 6, FieldKind::U8},
    {"RetryCount", 7, FieldKind::U8},
};
// Bytes 6 and 7 have no row here, although the canned answer fills them, so they are not printed.
constexpr Field kCmd84Fields[] = {
    {"SubDeviceIndex", 0, FieldKind::U16},
    {"IOCard", 2, FieldKind::U8},
    {"Channel", 3, FieldKind::U8},
    {"ManufacturerID", 4, FieldKind::U16},
    {"DeviceID[0]", 8, FieldKind::U8},
    {"DeviceID[1]", 9, FieldKind::U8},
    {"DeviceID[2]", 10, FieldKind::U8},
    {"UniversalCommandRevisionLv", 11, FieldKind::U8},
    {"LongTag", 12, FieldKind::TEXT, 32},
    {"DeviceRevision", 44, FieldKind::U8},
    {"eDeviceProfile", 45, FieldKind::U8},
    {"ePrivateLabelDistributorCode", 46, FieldKind::U16},
};
constexpr Field kCmd105Fields[] = {
    {"BurstModeControlCode", 0, FieldKind::U8},
    {"CommandNumberExpansionFlag", 1, FieldKind::U8},
    {"DeviceVariableCodeS0", 2, FieldKind::U8},
    {"DeviceVariableCodeS1", 3, FieldKind::U8},
    {"DeviceVariableCodeS2", 4, FieldKind::U8},
    {"DeviceVariableCodeS3", 5, FieldKind::U8},
    {"DeviceVariableCodeS4", 6, FieldKind::U8},
    {"DeviceVariableCodeS5", 7, FieldKind::U8},
    {"DeviceVariableCodeS6", 8, FieldKind::U8},
    {"DDeviceVariableCodeS7", 9, FieldKind::U8},
    {"BurstMessage", 10, FieldKind::U8},
    {"MaxBurstMessages", 11, FieldKind::U8},
    {"ExtendedCommandNum", 12, FieldKind::U16},
    {"UpdateTime", 14, FieldKind::U32},
    {"MaxUpdateTime", 18, FieldKind::U32},
    {"eBurstTriggerMode", 22, FieldKind::U8},
    {"eDeviceClassification", 23, FieldKind::U8},
    {"eUnitCode", 24, FieldKind::U8},
    {"TriggerLevel", 25, FieldKind::FLOAT_PLAIN},
};
constexpr Field kCmd774Fields[] = {
    {"NewNetworkID", 0, FieldKind::U16},
    {"CurrNetworkID", 2, FieldKind::U16},
};
constexpr Field kCmd778Fields[] = {{"BatteryLifeDays", 0, FieldKind::U16}};

// Canned answers; both status bytes 0.
constexpr const char* kCmd7Response = "000000070300" "3F01";
// The count 0x46 is 70: the response code and 69 data bytes, made up of one status byte, eight
// slots of 8 bytes and 4 closing bytes that the field table does not show.
constexpr const char* kCmd9Response =
    "000000094600" "00"
    "004027412000" "00C0" "014027412000" "00C0" "024027412000" "00C0" "034027412000" "00C0"
    "044027412000" "00C0" "054027412000" "00C0" "064027412000" "00C0" "074027412000" "00C0"
    "00000000";
// Tag "ABCDEFGH", descriptor "ABCDEFGHABCDEFGH" in packed ASCII, date 1 Feb 1903.
constexpr const char* kCmd13Response = "0000000D1600" "0420C41461C8" "0420C41461C80420C41461C8" "010203";
// 64 digits for 32 bytes, the size of the LongTag field. Kept apart because the command 20 and
// command 84 answers both insert it.
constexpr const char* kLongTagHex = "4C4F4E475F5441475F4F465F544553545F4445564943455F4E554D4245525F32";
// Header only; its count 0x21 is 33, the response code plus the 32 tag bytes added when the test
// runs.
constexpr const char* kCmd20Prefix = "000000142100";
constexpr const char* kCmd74Response = "0000004A0900" "FAFA040001010102";
// The count 0x31 is 49 and already covers all the pieces: the response code, 12 data bytes here,
// 32 of the tag and 4 of the suffix. A change to any piece needs a new count.
constexpr const char* kCmd84Prefix = "000000543100" "00000101" "0026" "E12B" "0A0B0C" "07";
constexpr const char* kCmd84Suffix = "01" "81" "0026";
// A header with response code 2 and a count of 1, so there are no data bytes at all.
constexpr const char* kCmd84BadResponse = "000000540102";
constexpr const char* kCmd774Response = "000003060300" "0001";
constexpr const char* kCmd778Response = "0000030A0300" "FFFF";
// Command 77 around the answer of the device whose unique address is
// 26 0B 00 00 42 (wire order): command 0, then command 20 without data.
constexpr const char* kCmd77Cmd0Response = "0000004D1900" "0000" "86" "260B000042" "000E0000" "FEE12B0507010208000A0B0C";
// The embedded count is 2, just response code and device status, which leads to the path without
// data.
constexpr const char* kCmd77Cmd20Response = "0000004D0D00" "0000" "86" "260B000042" "14020000";
// The count 0x1E is 30: the response code and 29 data bytes, ending with the 4-byte TriggerLevel
// at offset 25.
constexpr const char* kCmd105Response =
    "000000691E00" "011F" "00010203040506FA" "00" "03" "0003" "00000640" "00007D00" "00" "40" "27" "41200000";
// Must stay equal to the address inside both command 77 answers, or the lookup by unique address
// finds no record.
constexpr uint8_t kTestDeviceWireAddress[kUniqueAddressSize] = {0x26, 0x0B, 0x00, 0x00, 0x42};

// The embedded answer inside a command 77 answer's data: card and channel,
// then delimiter, address, command, byte count, response code, device status.
constexpr size_t kEmbeddedAddress = 3;
// The address takes bytes 3 to 7, so the command follows at 8 and the count at 9; response code
// and device status fill 10 and 11, and the data starts at 12.
constexpr size_t kEmbeddedCommand = 8;
constexpr size_t kEmbeddedByteCount = 9;
constexpr size_t kEmbeddedData = 12;

// Does no length check, so data must reach past the last field of the table; the caller passes a
// buffer of kHartMessageDataSize. Numbers are read high byte first.
void PrintFields(std::span<const Field> fields, const uint8_t* data)
{
    std::printf("\n ***** HART CMD DATA ***** ");
    for (const Field& f : fields) {
        const uint8_t* p = data + f.offset;
        switch (f.kind) {
        case FieldKind::U8:
            std::printf("\n %s = 0x%X", f.label, p[0]);
            break;
        case FieldKind::U16:
            std::printf("\n %s = 0x%X", f.label, GetU16BE(p));
            break;
        case FieldKind::U32:
            std::printf("\n %s = 0x%X", f.label, GetU32BE(p));
            break;
        case FieldKind::FLOAT:
            std::printf("\n %s = %.12e", f.label, static_cast<double>(GetFloatBE(p)));
            break;
        case FieldKind::FLOAT_PLAIN:
            std::printf("\n %s = %f\n", f.label, static_cast<double>(GetFloatBE(p)));
            break;
        case FieldKind::TEXT:
            // The tag fills its field without a terminator, so the precision limits the print to
            // the field size.
            std::printf("\n %s = %.*s", f.label, static_cast<int>(f.size), reinterpret_cast<const char*>(p));
            break;
        case FieldKind::PACKED: {
            // Sixteen characters and a terminator, enough for the 12 packed bytes of the longest
            // PACKED field.
            char text[17] = {};
            UnpackAscii(p, f.size, text, sizeof text - 1);
            std::printf("\n %s = %s", f.label, text);
            break;
        }
        }
    }
    std::printf("\n ***** HART CMD DATA ***** ");
}

// Steps 2 and 3: the canned text into a message.
bool ReadCanned(const char* text, HartMessage* message)
{
    uint8_t bytes[kHartMessageDataSize] = {};
    const size_t n = ConvertCannedResponse(text, bytes, sizeof bytes, " ");
    if (n <= 2 || !CannedToHartMessage(bytes, n, message)) return false;
    std::printf("\n sHartMessage.cmd HEX %x \n", message->cmd);
    std::printf("\n sHartMessage.cmd NUM %d \n", message->cmd);
    return true;
}

// Stores first and then lets the parser from the receive table work on the message. A failed store
// ends the function, so nothing is parsed that is not in the database; a command without a row is
// stored but not parsed.
void StoreAndParse(int fileIdx, int32_t slot, const HartMessage& message, int hasData)
{
    if (WriteDeviceDataRecord(fileIdx, slot, message, 1) != 0) {
        fnLog(2, "%s", "WriteDeviceDataRecord Failed\n");
        std::printf("\n***** DEBUG ***** WriteDeviceDataRecord Failed");
        return;
    }
    if (const HartRxCmdEntry* row = GetHartRxCmdTableElement(message.cmd); row != nullptr)
        row->pfnParseResponseData(&message, fileIdx, hasData);
    std::printf("\n***** DEBUG ***** WriteDeviceDataRecord Passed");
}

// Step 6: the stored answer of the test device, read back by its slave id.
void PrintStored(int fileIdx, uint16_t command, std::span<const Field> fields)
{
    uint8_t data[kHartMessageDataSize] = {};
    // Reads from the database and not from the message at hand, so the printed values show what
    // was really stored.
    GetHartCmdDataBySlaveId(1, ReadSlaveIdByIndex(fileIdx), command, data, sizeof data);
    PrintFields(fields, data);
}

// The decode procedure: steps 1 to 7.
void RunDecodeTest(const char* name, const char* text, std::span<const Field> fields, bool gate)
{
    // Starts from an empty database so that the device records and their slave ids do not depend
    // on earlier tests.
    ClearDeviceDatabase();
    HartMessage message{};
    if (ReadCanned(text, &message)) {
        const int fileIdx = MakeUnitTestDevices();
        // With gate set, an answer is stored only if its command is reported as supported; without
        // it, the support check is skipped.
        if (!gate || IsHartCmdSupported(message.cmd) == 1) {
            if (fileIdx < 0) {
                std::printf("\n***** DEBUG ***** Notification Data Entry Failed : MAC ID NOT FOUND");
            } else {
                StoreAndParse(fileIdx, fnGetHartCmdIdxByHartCmdResponse(message.cmd), message, 1);
                PrintStored(fileIdx, message.cmd, fields);
            }
        }
    }
    ClearDeviceDatabase();
    RecordUnitTest(name, 1);
}

void RunDecodeTest(const char* name, const char* prefix, const char* middle, const char* suffix,
                   std::span<const Field> fields, bool gate)
{
    // Two digits per byte plus the terminator. The command 84 text needs 36 + 64 + 8 = 108 digits,
    // 54 bytes.
    char text[2 * kHartMessageDataSize + 1];
    std::snprintf(text, sizeof text, "%s%s%s", prefix, middle, suffix);
    RunDecodeTest(name, text, fields, gate);
}

// The command 77 variant of step 5: an embedded answer goes to the record of
// the unique address it names.
void RunCmd77DecodeTest(const char* name, const char* text, std::span<const Field> fields)
{
    ClearDeviceDatabase();
    HartMessage message{};
    if (ReadCanned(text, &message)) {
        const int fileIdx = MakeUnitTestDevices();
        DeviceDefinitionRecord def{};
        if (fileIdx >= 0 && ReadDeviceRecordByType(fileIdx, DB_RECORD_DEFINITION, kHartCmdIdxNone, &def) == 0) {
            // Gives the new record the address that the canned answers name. The same conversion
            // is applied to the address from the answer further down, so both sides of the lookup
            // have the same byte order.
            ConvertAddressToWireOrder(kTestDeviceWireAddress, def.Address);
            WriteDeviceRecordByType(fileIdx, DB_RECORD_DEFINITION, kHartCmdIdxNone, def);
        }
        // An answer with an error code is only reported; nothing is stored or parsed for it.
        if (message.ResponseCode != 0) {
            std::printf("Bad Hart Response received for MAC %s MoteId %d Hart Cmd Number %d Response Code = %d\n",
                        kTestDeviceMac, static_cast<int>(kTestDeviceMoteId), message.cmd, message.ResponseCode);
        } else {
            std::printf("\n HART COMMAND = %d \n", message.cmd);
            std::printf("\n Mote Id = %d \n", static_cast<int>(kTestDeviceMoteId));
            // Slot of the outer command; it is replaced below when an embedded answer is found.
            int32_t slot = fnGetHartCmdIdxByHartCmdResponse(message.cmd);
            if (IsHartCmdSupported(message.cmd) == 1) {
                int record = -1;
                int hasData = 1;
                if (message.cmd == 77) {
                    const uint8_t* d = message.uHartResponseData;
                    uint8_t stored[kUniqueAddressSize];
                    ConvertAddressToWireOrder(d + kEmbeddedAddress, stored);
                    if (GetFileIndexByMacAndUniqueId(kTestDeviceMac, stored, &record) == 0) {
                        // Command and count are copied out now because d points into the message,
                        // whose data is overwritten a few lines down.
                        const uint16_t embedded = d[kEmbeddedCommand];
                        const uint8_t count = d[kEmbeddedByteCount];
                        slot = fnGetHartCmdIdxByHartCmdResponse(embedded);
                        // The embedded count covers response code and device status.
                        const size_t dataLength = std::min<size_t>(count > 2 ? count - 2u : 0u,
                                                                   GetHartCmdDataLength(slot));
                        uint8_t data[kHartMessageDataSize] = {};
                        // Goes through a second buffer because the source and the target are
                        // overlapping parts of the same array, which memcpy does not allow. The
                        // zero fill also removes what remained of the wrapper behind the shorter
                        // data.
                        std::memcpy(data, d + kEmbeddedData, std::min(dataLength, sizeof data - kEmbeddedData));
                        std::memcpy(message.uHartResponseData, data, sizeof data);
                        // From here on the message looks like a direct answer, so StoreAndParse
                        // picks the parser of the embedded command and not that of 77.
                        message.cmd = embedded;
                        message.ByteCount = static_cast<uint8_t>(dataLength);
                        // A count below 3 has no room for data after response code and status, and
                        // the parser is told so.
                        if (count < 3) hasData = 0;
                    }
                } else if (GetFileIndexByMac(kTestDeviceMac, &record) != 0) {
                    std::printf("\n***** DEBUG ***** Notification Data Entry Failed : MAC ID NOT FOUND");
                }
                if (record >= 0) {
                    StoreAndParse(record, slot, message, hasData);
                    PrintStored(record, message.cmd, fields);
                }
            }
        }
    }
    ClearDeviceDatabase();
    RecordUnitTest(name, 1);
}

}  // namespace

void UNIT_TEST_HART_cmd0() { RunDecodeTest("UNIT_TEST_HART_cmd0", kCannedCmd0Response, kCmd0Fields, false); }
void UNIT_TEST_HART_cmd1() { RunDecodeTest("UNIT_TEST_HART_cmd1", kCannedCmd1Response, kCmd1Fields, false); }
void UNIT_TEST_HART_cmd3() { RunDecodeTest("UNIT_TEST_HART_cmd3", kCannedCmd3Response, kCmd3Fields, false); }
void UNIT_TEST_HART_cmd7() { RunDecodeTest("UNIT_TEST_HART_cmd7", kCmd7Response, kCmd7Fields, false); }
void UNIT_TEST_HART_cmd9() { RunDecodeTest("UNIT_TEST_HART_cmd9", kCmd9Response, kCmd9Fields, true); }
void UNIT_TEST_HART_cmd13() { RunDecodeTest("UNIT_TEST_HART_cmd13", kCmd13Response, kCmd13Fields, false); }
void UNIT_TEST_HART_cmd20()
{
    RunDecodeTest("UNIT_TEST_HART_cmd20", kCmd20Prefix, kLongTagHex, "", kCmd20Fields, false);
}
void UNIT_TEST_HART_cmd74() { RunDecodeTest("UNIT_TEST_HART_cmd74", kCmd74Response, kCmd74Fields, true); }
void UNIT_TEST_HART_cmd84()
{
    // Prefix, tag and suffix only make a complete answer together; the count in the prefix covers
    // all three.
    RunDecodeTest("UNIT_TEST_HART_cmd84", kCmd84Prefix, kLongTagHex, kCmd84Suffix, kCmd84Fields, true);
}
void UNIT_TEST_HART_cmd774() { RunDecodeTest("UNIT_TEST_HART_cmd774", kCmd774Response, kCmd774Fields, true); }
void UNIT_TEST_HART_cmd778() { RunDecodeTest("UNIT_TEST_HART_cmd778", kCmd778Response, kCmd778Fields, false); }

void UNIT_TEST_HART_cmd84_BAD()
{
    ClearDeviceDatabase();
    HartMessage message{};
    // The response code 2 in the canned text selects the error print. No device is created and
    // nothing is stored.
    if (ReadCanned(kCmd84BadResponse, &message) && message.ResponseCode != 0) {
        std::printf("Bad Hart Response received ");
        std::printf("Response Code 0x%x \n", message.ResponseCode);
    }
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_HART_cmd84_BAD", 1);
}

void UNIT_TEST_HART_cmd77data() { RunCmd77DecodeTest("UNIT_TEST_HART_cmd77data", kCmd77Cmd0Response, kCmd0Fields); }
void UNIT_TEST_HART_cmd20in77() { RunCmd77DecodeTest("UNIT_TEST_HART_cmd20in77", kCmd77Cmd20Response, kCmd20Fields); }
// Uses the command 77 runner for its response code check and its lookup by MAC, although the
// answer is not wrapped.
void UNIT_TEST_HART_cmd105() { RunCmd77DecodeTest("UNIT_TEST_HART_cmd105", kCmd105Response, kCmd105Fields); }

void UNIT_TEST_HART_cmd77()
{
    ClearDeviceDatabase();
    MakeUnitTestDevices();
    // The pool has to exist before the queue item is built, because the item takes its request
    // buffer from it.
    if (PoolMgrCreateWiHartRequestPool(10) == 0) {
        // The sub-device is entered under the MAC of the test device, which therefore has to be
        // made first.
        const int sub = WriteNewSubDeviceRecordEntry(kTestDeviceMac, 1, kTestDeviceMoteId);
        // The sub-device's own slave id: the lowest free one when it was made.
        const uint8_t subSlaveId = ReadSlaveIdByIndex(sub);
        if (sub >= 0 && IsSubDeviceBySlaveId(subSlaveId) == 1) {
            std::printf("\n SUB Device TRUE ");
            QueueItem item;
            // Addressed by the sub-device's slave id but with its parent's MAC, the combination
            // that calls for wrapping in command 77.
            QueueItemInit(&item, QUEUE_CLIENT_UNIT_TEST, 0, subSlaveId, QUEUE_STATUS_UNKNOWN, nullptr,
                          PoolMgrReserveWiHartRequestItem(), 0, kTestDeviceMac);
            std::printf("\n *** SUB Device TRUE - package command with 77 *** ");
            QueueItem copy;
            PackageSubDeviceCommandIn77(&copy, item);
        }
        // Destroying the pool takes every buffer back, the wrapped one too.
        PoolMgrDestroyWiHartRequestPool();
    }
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_HART_cmd77", 1);
}
