/*
 * Runs the HART commands that the gateway answers itself. A request is looked up in the command
 * table, its length is checked, and its handler rewrites the stored answers of record 0 plus,
 * where the value must persist, the configuration or command data file. AnswerGatewayCommand then
 * replies from those stored answers, so a write is seen by later reads. The bump flag travels with
 * the request and decides both whether the change is counted and whether the configuration lock is
 * taken. The Update functions apply the same changes outside the table and decide for themselves
 * when to count.
 */
#include "gateway/gateway_commands.h"

#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/xml.h"
#include "devicedb/cmddata.h"
#include "devicedb/cmdlayout.h"
#include "devicedb/devicedb.h"
#include "gateway/gateway_hartip.h"
#include "gateway/gateway_services.h"
#include "gateway/gateway_state.h"
#include "hartcmd/gateway_record.h"
#include "hartcmd/hart_cmd_index.h"
#include "wihart/channel_blacklist.h"
#include "config/gateway_config.h"
#include "wihart/lnm_client.h"

namespace {

constexpr int kGatewayFileIdx = kAccessPointFileIdx;
constexpr int kDefinitionFieldLongTag = 13;
constexpr size_t kCmd74AnswerSize = 8;
constexpr size_t kCmd74MasterModeOffset = 6;
constexpr size_t kCmd84AnswerSize = 48;
constexpr size_t kCmd84LongTagOffset = 12;
constexpr size_t kCmd817AnswerSize = 5;
constexpr size_t kChannelListSize = 16 * 3 + 1;

// Evaluated at compile time through the static_assert below, so a row whose two command fields
// differ, or whose reserved field is set, stops the build.
constexpr bool TableInOrder()
{
    for (const GatewayCommandEntry& row : GatewayCommandTable) {
        if (row.nCommand != row.nCommandCopy || row.nReserved != 0) return false;
    }
    return true;
}
static_assert(TableInOrder(), "every gateway command row carries its command twice");

void Store(int32_t cmdIdx, const uint8_t* data, size_t size)
{
    WriteDeviceCmdDataRaw(kGatewayFileIdx, cmdIdx, data, size);
}

// Start-up replays the configuration while holding its lock; every other
// caller takes it.
int ConfigLockFlag(int bump) { return bump != 0 ? 1 : 0; }

void Count(int bump)
{
    if (bump != 0) IncrementConfigChangeCounter();
}

// Bytes 4 to 7 of the clock count 1/32 ms since midnight, so a shift by 5 gives milliseconds.
// 1,382,400,000 ticks become 43,200,000 ms, which is 12:00:00; a whole day still fits in 32 bits.
void LocalTimeOfDay(int* hour, int* minute, int* second)
{
    uint8_t clock[8] = {};
    ReadGatewayClock(clock);
    const uint32_t ms = GetU32BE(clock + 4) >> 5;
    *hour = static_cast<int>(ms / 3600000);
    *minute = static_cast<int>(ms / 60000 % 60);
    *second = static_cast<int>(ms / 1000 % 60);
}

}  // namespace

// Its address also serves as a mark: GatewayCommandRequestSize compares against it, so configuring
// rows such as 77 or 106 accept a request without data.
int GatewayCmdNoAction(const uint8_t*, int) { return 0; }

namespace {

// Stores the packed bytes under the write command 17 and the read command 12, so both answer
// alike. 24 bytes hold 32 six-bit characters; the 33rd byte of text stays NUL. The caller gets the
// unpacked text back for comparing.
void ApplyMessage(const uint8_t* data, int lock, char (&text)[33])
{
    Store(HART_IDX_CMD0017_RSP, data, 24);
    Store(HART_IDX_CMD0012_RSP, data, 24);
    memset(text, 0, sizeof text);
    UnpackAscii(data, 24, text, 32);
    WriteConfigurationValue(kCurrentConfigFile, "MESSAGE", text, lock);
}

void ApplyTagDescriptorDate(const uint8_t* data)
{
    Store(HART_IDX_CMD0018_RSP, data, kGatewayCmdDataSize);
    Store(HART_IDX_CMD0013_RSP, data, kGatewayCmdDataSize);
    uint8_t record[kGatewayCmdDataSize];
    memcpy(record, data, sizeof record);
    WriteGatewayCmdData(record);
    // Not every requester on the table path checks the date, and it sets the
    // system clock: an invalid one is stored but never reaches the clock.
    int hour = 0, minute = 0, second = 0;
    // The request carries only a date, so the present time of day is read first and set along with
    // it.
    LocalTimeOfDay(&hour, &minute, &second);
    SetGatewaySystemDate(data + 18, hour, minute, second);
}

// The tag lives in several places that must agree: the answers of commands 22, 20 and 84, the
// device definition and the configuration file. A tag that cannot be turned into configuration
// text still reaches all but the file.
void ApplyLongTag(const uint8_t* data, int lock)
{
    Store(HART_IDX_CMD0022_RSP, data, kLongTagSize);
    Store(HART_IDX_CMD0020_RSP, data, kLongTagSize);
    uint8_t identity[kCmd84AnswerSize];
    // Only bytes 12 to 43 of the 48 are the tag, so the answer is read, patched and stored whole
    // to keep the other identity bytes.
    if (ReadDeviceCmdData(kGatewayFileIdx, HART_IDX_CMD0084_RSP, identity, sizeof identity) == 0) {
        memcpy(identity + kCmd84LongTagOffset, data, kLongTagSize);
        Store(HART_IDX_CMD0084_RSP, identity, sizeof identity);
    }
    WriteDeviceDefinitionField(kGatewayFileIdx, kDefinitionFieldLongTag, data, kLongTagSize);
    char text[kConfigTextSize];
    if (LongTagToConfigText(data, text) == 0) WriteConfigurationValue(kCurrentConfigFile, "LONGTAG", text, lock);
}

// The tag as the configuration will hold it: cut at a NUL, control
// characters as spaces, NUL-padded.
void NormalisedLongTag(const uint8_t* data, uint8_t (&tag)[kLongTagSize])
{
    memset(tag, 0, sizeof tag);
    // The bytes 'A', 9, 'B', 0, 'C' become "A B" followed by 29 NULs: nothing after the first NUL
    // is kept.
    for (size_t i = 0; i < kLongTagSize && data[i] != 0; ++i) tag[i] = data[i] < 0x20 ? ' ' : data[i];
}

}  // namespace

int GatewayWriteMessage(const uint8_t* data, int bump)
{
    char text[33];
    ApplyMessage(data, ConfigLockFlag(bump), text);
    Count(bump);
    return 0;
}

int GatewayWriteTagDescriptorDate(const uint8_t* data, int bump)
{
    ApplyTagDescriptorDate(data);
    Count(bump);
    return 0;
}

// Unlike the message and the tags, the number goes to the stored answers alone, and bump is
// ignored.
int GatewayWriteFinalAssemblyNumber(const uint8_t* data, int)
{
    Store(HART_IDX_CMD0019_RSP, data, 3);
    Store(HART_IDX_CMD0016_RSP, data, 3);
    return 0;
}

int GatewayWriteLongTag(const uint8_t* data, int bump)
{
    ApplyLongTag(data, ConfigLockFlag(bump));
    Count(bump);
    return 0;
}

// Counts a change only when the text differs from the configured one, or when that could not be
// read.
void GatewayUpdateMessage(const uint8_t* data)
{
    char configured[kConfigStringSize];
    // Must come before ApplyMessage, which overwrites the configured value; afterwards the two
    // would compare equal.
    const bool known = ReadGeneralConfigString(kConfigStringMessage, configured) == 0;
    char text[33];
    ApplyMessage(data, 1, text);
    if (!known || strncmp(configured, text, 32) != 0) IncrementConfigChangeCounter();
}

// Compares the normalised tag, because the file holds control characters as spaces; comparing raw
// bytes would count a repeated write of such a tag as a change.
void GatewayUpdateLongTag(const uint8_t* data)
{
    char configured[kConfigStringSize];
    const bool known = ReadGeneralConfigString(kConfigStringLongTag, configured) == 0;
    uint8_t tag[kLongTagSize];
    NormalisedLongTag(data, tag);
    ApplyLongTag(data, 1);
    if (!known || memcmp(configured, tag, kLongTagSize) != 0) IncrementConfigChangeCounter();
}

// Counts every call, even when the data equals what is stored.
void GatewayUpdateTagDescriptorDate(const uint8_t* data)
{
    ApplyTagDescriptorDate(data);
    IncrementConfigChangeCounter();
}

int GatewayWriteIoSystemMasterMode(const uint8_t* data, int bump)
{
    Store(HART_IDX_CMD0087_RSP, data, 1);
    uint8_t capabilities[kCmd74AnswerSize];
    // The command 74 answer also holds the device count in bytes 3 and 4, so only the mode byte is
    // replaced.
    if (ReadDeviceCmdData(kGatewayFileIdx, HART_IDX_CMD0074_RSP, capabilities, sizeof capabilities) == 0) {
        capabilities[kCmd74MasterModeOffset] = data[0];
        Store(HART_IDX_CMD0074_RSP, capabilities, sizeof capabilities);
    }
    Count(bump);
    return 0;
}

// Byte 0 is the number of map bits, cut to 16, and the map follows. Bit i stands for channel i +
// 1: the bytes 16, 0x00, 0x05 give channels 1 and 3.
int GatewayWriteChannelBlacklist(const uint8_t* data, int bump)
{
    const int bits = data[0] < 16 ? data[0] : 16;
    const uint16_t map = data[0] >= 9 ? GetU16BE(data + 1) : data[1];
    int channels[16];
    int count = 0;
    for (int i = 0; i < bits; ++i) {
        if ((map >> i & 1u) != 0) channels[count++] = i + 1;
    }
    char list[kChannelListSize] = {};
    FormatChannelList(channels, count, list, sizeof list);
    if (list[0] != '\0') WriteConfigurationValue(kCurrentConfigFile, "BLACKLISTPEND", list, 1);
    // Bytes 0 to 2 hold the bit count and the map in force; they are read back so that only the
    // pending map changes.
    uint8_t answer[kCmd817AnswerSize] = {};
    ReadDeviceCmdData(kGatewayFileIdx, HART_IDX_CMD0817_RSP, answer, sizeof answer);
    answer[3] = data[1];
    answer[4] = data[2];
    Store(HART_IDX_CMD0817_RSP, answer, sizeof answer);
    Count(bump);
    return 0;
}

// Rebuilds the whole command 817 answer: 16 bits, the current map from the service, then the
// pending map from the configuration, 0 when none is set. Without a service, or when it fails, the
// stored answer stays as it was.
int GatewayReadChannelBlacklist(const uint8_t*, int)
{
    const GatewayServices services = GetGatewayServices();
    if (services.readBlacklistBitmap == nullptr) return 0;
    uint16_t current = 0;
    if (services.readBlacklistBitmap(&current) != 0) return 0;
    uint16_t pending = 0;
    ConfigRequest request{};
    OsStrlcpy(request.section, sizeof request.section, "NETWORK");
    OsStrlcpy(request.key, sizeof request.key, "BLACKLISTPEND");
    if (ReadConfigValues(&request, 1) == 0 && request.value[0] != '\0') ParseChannelListToBitmap(request.value, &pending);
    uint8_t answer[kCmd817AnswerSize] = {16};
    PutU16BE(answer + 1, current);
    PutU16BE(answer + 3, pending);
    Store(HART_IDX_CMD0817_RSP, answer, sizeof answer);
    return 0;
}

const GatewayCommandEntry* FindGatewayCommand(uint16_t command)
{
    for (const GatewayCommandEntry& row : GatewayCommandTable) {
        if (static_cast<uint16_t>(row.nCommand) == command) return &row;
    }
    return nullptr;
}

size_t GatewayCommandRequestSize(const GatewayCommandEntry& row)
{
    if (row.bConfiguring == 0 || row.pfnHandler == GatewayCmdNoAction) return 0;
    return GetHartCmdSlotSize(GetRequestCmdIdx(static_cast<uint16_t>(row.nCommand)));
}

// Commands without a response index have no slot to mark and are skipped.
void MarkGatewayCommandsValid()
{
    for (const GatewayCommandEntry& row : GatewayCommandTable) {
        const int32_t idx = GetResponseCmdIdx(static_cast<uint16_t>(row.nCommand));
        if (idx != kHartCmdIdxNone) SetCmdMarker(kGatewayFileIdx, idx);
    }
}

// The length check comes before the handler because handlers read their data unchecked. A row that
// is not configuring succeeds whatever the data, and null data is accepted when no bytes are
// needed.
int RunGatewayCommand(uint16_t command, const uint8_t* data, size_t length, int bump)
{
    const GatewayCommandEntry* row = FindGatewayCommand(command);
    if (row == nullptr) return GATEWAY_RUN_NOT_LISTED;
    if (row->bConfiguring == 0) return GATEWAY_RUN_DONE;
    const size_t needed = GatewayCommandRequestSize(*row);
    if (needed > 0 && (data == nullptr || length < needed)) {
        fnLog(2, "\nGateway command %u: %zu request bytes, %zu needed\n", command, length, needed);
        return GATEWAY_RUN_TOO_FEW_BYTES;
    }
    row->pfnHandler(data, bump);
    return GATEWAY_RUN_DONE;
}

// Runs with bump 1, so a configuring request takes the lock. The capacity is checked only after
// the run: a -1 for a small buffer does not undo the change. A command without a response index
// returns 0 bytes with code 0.
int AnswerGatewayCommand(uint16_t command, const uint8_t* data, size_t length, uint8_t* out, size_t capacity,
                         uint8_t* responseCode)
{
    if (out == nullptr || responseCode == nullptr) return -1;
    const int run = RunGatewayCommand(command, data, length, 1);
    if (run != GATEWAY_RUN_DONE) {
        *responseCode = run == GATEWAY_RUN_NOT_LISTED ? 64 : 5;
        return 0;
    }
    *responseCode = 0;
    const int32_t idx = GetResponseCmdIdx(command);
    if (idx == kHartCmdIdxNone) return 0;
    const size_t stored = ReturnDataSizeByHartCmd(kGatewayFileIdx, idx);
    uint8_t slot[kDeviceDataRecordSize];
    if (stored > capacity || ReadDeviceCmdData(kGatewayFileIdx, idx, slot, sizeof slot) != 0) return -1;
    memcpy(out, slot, stored);
    return static_cast<int>(stored);
}

void RegisterGatewayIdentityHandlers()
{
    RegisterGatewayIdentityWriters(GatewayWriteMessage, GatewayWriteLongTag);
}

namespace {

// Only a file flag of exactly 1 reports as changed; changed may be null when just the counter is
// wanted.
uint16_t ReadCounterForRecord(int* changed)
{
    uint32_t flag = 0;
    const uint16_t counter = ReadConfigChangeCounterFile(&flag);
    if (changed != nullptr) *changed = flag == 1 ? 1 : 0;
    return counter;
}

int ReadCmdDataForRecord(uint8_t out[kGatewayCmdDataSize])
{
    uint8_t data[kGatewayCmdDataSize];
    if (ReadGatewayCmdData(data) != 0) return -1;
    // out is really a pointer here, so the size must come from the local array. Reading into that
    // array first leaves out untouched on failure.
    memcpy(out, data, sizeof data);
    return 0;
}

int ReadBlacklistForRecord(uint8_t bitmap[2], uint8_t* count)
{
    return GetChannelBlackListFrequency(bitmap, count, XMLRPC_CLIENT_DATABASE);
}

// Has static storage, so the pointer handed over at registration stays valid for the whole run.
constexpr GatewayRecordLinks kRecordLinks = {
    .readHardwareVersion = nullptr,  // the record reads the configuration file itself
    .getLanMacAddressBytes = GetLanMacAddressBytes,
    .getPollAddress = GetPollAddress,
    .readConfigChangeCounter = ReadCounterForRecord,
    .readGatewayCmdData = ReadCmdDataForRecord,
    .getChannelBlackListFrequency = ReadBlacklistForRecord,
    .markGatewayCommandsValid = MarkGatewayCommandsValid,
};

}  // namespace

void RegisterGatewayRecordLinks() { SetGatewayRecordLinks(&kRecordLinks); }
