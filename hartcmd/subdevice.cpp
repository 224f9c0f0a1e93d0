// Sub-device identity (command 84), the holding table and aggregated answers
// (command 78).
#include "hartcmd/subdevice.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "devicedb/cmddata.h"
#include "devicedb/lookup.h"
#include "devicedb/stores.h"
#include "hartcmd/hart_cmd_index.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "hartcmd/rx_detail.h"

using namespace hartcmd_detail;

namespace {

// The long tag starts at byte 12, so 44 bytes leave 32 for it. A shorter answer counts as one
// without an identity.
constexpr size_t kMinCmd84Data = 44;  // index to long tag
constexpr uint8_t kCmd77Preambles = 5;
constexpr uint8_t kCmd77Delimiter = 0x82;
// The smallest answer worth parsing: two leading bytes, then one block of command (2), byte count
// (1) and response code (1), 2 + 3 + 1 = 6.
constexpr size_t kMinCmd78Data = 6;
// Under this command number the real one is 16 bits wide and sits in the first two data bytes.
constexpr uint8_t kExtendedCommand = 31;
// Command 77 answer inside a command 78 block: card, channel, delimiter,
// address (3-7), command, count, code, status, data from 12.
constexpr size_t kCmd77AddressPos = 3;
constexpr size_t kCmd77CommandPos = 8;
constexpr size_t kCmd77CountPos = 9;
constexpr size_t kCmd77CodePos = 10;
constexpr size_t kCmd77DataPos = 12;
// No adapter can have more sub-device records than the database holds.
constexpr uint32_t kMaxSubDeviceSearch = kDatabaseCapacity - 1;

// Guards SubDeviceHoldingTable. It is not recursive, so a function that holds it must not call
// another that locks it.
OsMutex m_holdingMutex = PTHREAD_MUTEX_INITIALIZER;
// Zeroed at start, which makes each slot free, since an empty MAC is the mark of a free slot.
std::array<SubDeviceHoldingSlot, kNumSubDeviceHoldingSlots> SubDeviceHoldingTable{};

bool IsSlotInUse(const SubDeviceHoldingSlot& slot) { return slot.definition.MACaddress[0] != '\0'; }
bool IsDelayedResponseCode(uint8_t code) { return code >= 33 && code <= 36; }

// The read's result is not passed on. A caller that has to tell a missing record from a blank one
// calls ReadDeviceDefinition itself, as ParseCmd0084ResponseData does.
DeviceDefinitionRecord Definition(int fileIdx)
{
    DeviceDefinitionRecord def{};
    ReadDeviceDefinition(fileIdx, &def);
    return def;
}

bool IsWiHartAdapter(const DeviceDefinitionRecord& def) { return def.eDeviceType == DEVICE_TYPE_WIHART; }

// The index goes big-endian into the first two bytes of the request slot, so index 5 is written as
// 00 05, and the slot's marker is set with it.
void WriteCmd84RequestIndex(int fileIdx, uint16_t index)
{
    uint8_t bytes[2];
    PutU16BE(bytes, index);
    WriteSlotBytes(fileIdx, HART_IDX_CMD0084_REQ, 0, bytes, sizeof bytes, true);
}

// Tells which index was asked, because the answer may carry a different one. It has to be read
// before AdvanceAfterIndex puts the next index in the same bytes.
uint16_t ReadCmd84RequestIndex(int fileIdx)
{
    uint8_t bytes[2] = {};
    ReadDeviceCmdData(fileIdx, HART_IDX_CMD0084_REQ, bytes, sizeof bytes);
    return GetU16BE(bytes);
}

// Finds the record of the MAC with the sub-device index; -1 none.
int FindByMacAndIndex(const char* mac, uint32_t index)
{
    int fileIdx = -1;
    // Checked before the narrowing cast: 0x10001 would otherwise become 1 and find the record of
    // another sub-device.
    if (index > 0xFFFF) return -1;
    return GetFileIndexByMacAndSubDeviceIndex(mac, static_cast<uint16_t>(index), &fileIdx) == 0 ? fileIdx : -1;
}

// Where an identity with the answered index A and the address goes, as the
// adapter's records stand: by address, by index, or the first record of the
// adapter without an address; otherwise the identity is held.
void PlaceSubDeviceIdentity(const HartMessage& m, const DeviceDefinitionRecord& adapter, uint16_t answered,
                            const uint8_t (&stored)[kUniqueAddressSize])
{
    MacText mac = MacOf(adapter);
    fnLog(1, "\n6a Do I have that Address and MAC?\n");
    fnLog(1, "\nMac = %s Address = 0x%x 0x%x 0x%x 0x%x 0x%x\n", mac.text, stored[0], stored[1], stored[2], stored[3],
          stored[4]);
    int byAddress = -1;
    if (GetFileIndexByMacAndUniqueId(mac.text, stored, &byAddress) == 0) {
        fnLog(1, "\nYes = Use that slot\n");
        // The address decides the record. The answered index can then only renumber records, never
        // move the identity to another one.
        if (Definition(byAddress).nSubDeviceIndex == answered) {
            fnLog(1, "\nYes = Ok\n");
        } else {
            fnLog(1, "\nNo = Find the one with the SubDeviceIndex and swap it\n");
            int byIndex = FindByMacAndIndex(mac.text, answered);
            if (byIndex >= 0 && byIndex != byAddress) {
                // If the address sits in the record with index 3 and the answer says 5, the record
                // that had 5 gets 3 and this one gets 5. Both the other record and the old index
                // are looked up before the first write, because after it two records share index 3
                // for a moment. With no record at index 5 the numbers stay as they are.
                uint16_t theirs = Definition(byAddress).nSubDeviceIndex;
                WriteDeviceDefinitionField(byIndex, DEF_SUB_DEVICE_INDEX, theirs);
                WriteDeviceDefinitionField(byAddress, DEF_SUB_DEVICE_INDEX, answered);
            }
        }
        StoreSubDeviceIdentity(&m, byAddress);
        fnLog(1, "\n7 Overwrite in Periodic\n");
        return;
    }
    fnLog(1, "\nNo = 6b Is there an Address at the SubDeviceIndex?\n");
    int byIndex = FindByMacAndIndex(mac.text, answered);
    if (byIndex < 0) {
        fnLog(1, "\n7 Overwrite in Periodic\n");
        return;
    }
    fnLog(1, "\nIs there an Address at the SubDeviceIndex?\n");
    // An all-zero address marks a record that has no identity yet, so nothing is overwritten here.
    if (IsAllZero(Definition(byIndex).Address, kUniqueAddressSize)) {
        fnLog(1, "\nNo = Use that slot\n");
        StoreSubDeviceIdentity(&m, byIndex);
        fnLog(1, "\n7 Overwrite in Periodic\n");
        return;
    }
    fnLog(1, "\nYes = 6c Find a slot without an Address\n");
    // The count comes from the record, so the cap bounds the number of database lookups. The
    // search starts at 1 because index 0 is the adapter's own record.
    uint32_t last = std::min(adapter.nNumSubDevicesLastJoin, kMaxSubDeviceSearch);
    for (uint32_t k = 1; k <= last; ++k) {
        int candidate = FindByMacAndIndex(mac.text, k);
        if (candidate < 0) {
            fnLog(1, "\nNo more entries starting at %d\n", static_cast<int>(k));
            // A gap in the numbering does not end the search; later indexes may still have a
            // record.
            continue;
        }
        fnLog(1, "\nIs there an Address at the SubDeviceIndex?\n");
        if (IsAllZero(Definition(candidate).Address, kUniqueAddressSize)) {
            fnLog(1, "\nNo Address Use that slot\n");
            fnLog(1, "\nYes = Ok\n");
            // The record keeps its own index, as StoreSubDeviceIdentity does not write that field.
            // With answered index 2 taken and record 4 empty, the identity lands in record 4; a
            // later answer with this address during the handshake finds it by address and swaps
            // the numbers.
            StoreSubDeviceIdentity(&m, candidate);
            fnLog(1, "\nFound\n");
            fnLog(1, "\n7 Overwrite in Periodic\n");
            return;
        }
        fnLog(1, "\nAddress Present\n");
    }
    fnLog(1, "\n6d = No more entries starting at %d\n", answered);
    // Held under the answered index, which FinalizeSubDevices later uses to choose the record to
    // overwrite. The result is not looked at: with a full table the identity is dropped and the
    // handshake still goes on.
    HoldSubDeviceIdentity(&m, adapter, answered);
    fnLog(1, "\n7 Overwrite in Periodic\n");
}

// A held identity waits for its adapter's finalize step. Once the adapter's
// records were cleared (the device deleted, or disconnected, which sends its
// handshake back to command 0) no finalize will apply it, and keeping it
// would take a slot from the sub-devices of every other adapter.
bool IsAdapterAwaitingFinalize(const char* mac)
{
    int fileIdx = -1;
    // The adapter itself is the record with sub-device index 0 under its MAC.
    if (GetFileIndexByMacAndSubDeviceIndex(mac, 0, &fileIdx) != 0 || fileIdx < 0) return false;
    const DeviceDefinitionRecord adapter = Definition(fileIdx);
    // Each condition must hold, so an adapter that has left processing state 0 no longer keeps
    // slots. The range test includes both ends and depends on the handshake steps being numbered
    // in the order they run.
    return IsWiHartAdapter(adapter) && IsDeviceConnected(fileIdx) == 1 && adapter.nProcessingState == 0 &&
           adapter.nHandshakingStep >= DEVICE_INIT_CMD_84_DEVICE &&
           adapter.nHandshakingStep <= DEVICE_INIT_FINALIZE_SUB_DEVICES;
}

// The handshake moves on from the index that was asked (R), whatever index
// the adapter answered with: an adapter that answers a wrong or fixed index,
// or refuses the command, must not keep the handshake asking for ever.
void AdvanceAfterIndex(int fileIdx, const DeviceDefinitionRecord& adapter, uint16_t asked)
{
    // Processing state 1 is an operational adapter, whose answers must not disturb a handshake
    // that is already over.
    if (!IsWiHartAdapter(adapter) || adapter.nProcessingState == 1) return;
    if (adapter.nHandshakingStep == DEVICE_INIT_CMD_84_DEVICE) {
        // Only the step changes here. The countdown to finalize belongs to the next step, which
        // ends when index 1 has been asked.
        AdvanceHandshakingStep(fileIdx, DEVICE_INIT_CMD_84_SUB_DEVICES);
    } else if (adapter.nHandshakingStep == DEVICE_INIT_CMD_84_SUB_DEVICES && asked == 1) {
        AdvanceHandshakingStep(fileIdx, DEVICE_INIT_FINALIZE_SUB_DEVICES);
    }
    // Indexes are asked downwards: after 3 comes 2, then 1, and the answer to 1 also moves the
    // step to finalize and leaves 0 in the slot. The test for 0 keeps the subtraction from
    // wrapping to 65535.
    if (asked != 0) WriteCmd84RequestIndex(fileIdx, static_cast<uint16_t>(asked - 1));
}

}  // namespace

// ---- Identity ------------------------------------------------------------------

int StoreSubDeviceIdentity(const HartMessage* pHartMessage, int nFileIdx)
{
    if (pHartMessage == nullptr) return -1;
    // Bytes past the received data are cleared, so a 44-byte answer fills the 48-byte slot with
    // four zeros at its end and not with leftovers.
    HartMessage m = ReceivedPart(*pHartMessage);
    const uint8_t* d = m.uHartResponseData;
    // Written first, and the one write that decides the result: if it fails, the definition and
    // the request slots stay untouched.
    if (WriteDeviceCmdDataRaw(nFileIdx, HART_IDX_CMD0084_RSP, d, kCmd84AnswerSize) != 0) return -1;
    const uint8_t card = d[2];
    const uint8_t channel = d[3];
    // Records keep the address with its two type bytes and its three id bytes each reversed: 26 1A
    // 01 02 03 in the answer becomes 1A 26 03 02 01. ParseCmd0084ResponseData builds the same
    // order for its lookups, so the two must change together or known addresses will no longer be
    // found.
    const uint8_t stored[kUniqueAddressSize] = {d[7], d[6], d[10], d[9], d[8]};
    WriteDeviceDefinitionField(nFileIdx, DEF_IO_CARD, card);
    WriteDeviceDefinitionField(nFileIdx, DEF_CHANNEL, channel);
    WriteDeviceDefinitionField(nFileIdx, DEF_DEVICE_ID, GetU24BE(d + 8));
    WriteDeviceDefinitionField(nFileIdx, DEF_ADDRESS, stored);
    WriteDeviceDefinitionField(nFileIdx, DEF_EXPANDED_DEVICE_TYPE, GetU16BE(d + 6));
    WriteDeviceDefinitionField(nFileIdx, DEF_LONG_TAG, d + 12, kLongTagSize);
    const uint8_t cardChannel[2] = {card, channel};
    // Only card and channel are replaced, and the marker is left as it was; the rest of the
    // command 75 request stays.
    WriteSlotBytes(nFileIdx, HART_IDX_CMD0075_REQ, 0, cardChannel, sizeof cardChannel, false);
    // Here the address goes in the order of the answer, d[6] to d[10], unlike the reversed form
    // kept in the definition.
    const uint8_t header[9] = {card, channel, kCmd77Preambles, kCmd77Delimiter, d[6], d[7], d[8], d[9], d[10]};
    WriteSlotBytes(nFileIdx, HART_IDX_CMD0077_REQ, 0, header, sizeof header, true);
    WriteSlotBytes(nFileIdx, HART_IDX_CMD0021_REQ, 0, d + 12, kLongTagSize, true);
    return 0;
}

// ---- Holding table -------------------------------------------------------------

int HoldSubDeviceIdentity(const HartMessage* pHartMessage, const DeviceDefinitionRecord& definition,
                          uint16_t subDeviceIndex)
{
    // An identity with an empty MAC would leave its slot looking free, and the next one would
    // overwrite it.
    if (pHartMessage == nullptr || definition.MACaddress[0] == '\0') return -1;
    // Must run before the guard below, since it locks the same mutex. Releasing first lets stale
    // entries make room for this one.
    ReleaseHoldingSlotsOfClearedAdapters();
    OsMutexGuard guard(m_holdingMutex);
    for (SubDeviceHoldingSlot& slot : SubDeviceHoldingTable) {
        if (IsSlotInUse(slot)) continue;
        slot.definition = definition;
        slot.subDeviceIndex = subDeviceIndex;
        slot.message = *pHartMessage;
        return 0;
    }
    return -1;
}

int CopySubDeviceHoldingSlot(SubDeviceHoldingSlot* out, int slot)
{
    if (out == nullptr || slot < 0 || slot >= kNumSubDeviceHoldingSlots) return 0;
    OsMutexGuard guard(m_holdingMutex);
    *out = SubDeviceHoldingTable[slot];
    // Judged on the caller's copy, so the answer matches what was copied even if the slot changes
    // once the mutex is released. A free slot is copied too.
    return IsSlotInUse(*out) ? 1 : 0;
}

int ClearSubDeviceHoldingSlot(int slot)
{
    if (slot < 0 || slot >= kNumSubDeviceHoldingSlots) return 1;
    OsMutexGuard guard(m_holdingMutex);
    // Zeroing empties the MAC, and that is what frees the slot.
    std::memset(&SubDeviceHoldingTable[slot], 0, sizeof SubDeviceHoldingTable[slot]);
    return 1;
}

int ClearSubDeviceHoldingSlotsByMac(const char* mac)
{
    if (mac == nullptr || mac[0] == '\0') return 0;
    int cleared = 0;
    OsMutexGuard guard(m_holdingMutex);
    for (SubDeviceHoldingSlot& slot : SubDeviceHoldingTable) {
        // The compare is bounded because the MAC field need not end in a terminator; MacOf adds
        // one for the same reason.
        if (!IsSlotInUse(slot) || std::strncmp(slot.definition.MACaddress, mac, kMacTextSize) != 0) continue;
        std::memset(&slot, 0, sizeof slot);
        ++cleared;
    }
    return cleared;
}

int ReleaseHoldingSlotsOfClearedAdapters()
{
    // The MACs are copied out first: the holding mutex is a leaf, and the
    // database is read with it released.
    MacText held[kNumSubDeviceHoldingSlots] = {};
    int n = 0;
    {
        // The inner block ends the lock before the adapters are looked up. At most one MAC is
        // taken from each slot, so held cannot overflow.
        OsMutexGuard guard(m_holdingMutex);
        for (const SubDeviceHoldingSlot& slot : SubDeviceHoldingTable) {
            if (!IsSlotInUse(slot)) continue;
            std::memcpy(held[n].text, slot.definition.MACaddress, kMacTextSize);
            held[n].text[kMacTextSize] = '\0';
            ++n;
        }
    }
    int released = 0;
    for (int i = 0; i < n; ++i) {
        // Clearing goes by MAC and not by slot number, because a slot may have been refilled for
        // another adapter since the copy. When an adapter held two slots its MAC is listed twice:
        // the first pass clears both and counts 2, and the second finds none left and adds 0.
        if (!IsAdapterAwaitingFinalize(held[i].text)) released += ClearSubDeviceHoldingSlotsByMac(held[i].text);
    }
    return released;
}

int CountSubDeviceHoldingSlotsInUse()
{
    // Runs before the lock is taken, as in HoldSubDeviceIdentity, so stale entries are not
    // counted.
    ReleaseHoldingSlotsOfClearedAdapters();
    OsMutexGuard guard(m_holdingMutex);
    return static_cast<int>(std::count_if(SubDeviceHoldingTable.begin(), SubDeviceHoldingTable.end(), IsSlotInUse));
}

// ---- Command 84 ------------------------------------------------------------------

int ParseCmd0084ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    if (pHartMessage == nullptr) return 0;
    HartMessage m = ReceivedPart(*pHartMessage);
    const uint8_t* d = m.uHartResponseData;
    // Taken at the start because each path that goes on to AdvanceAfterIndex needs it, including
    // the one for an answer without an identity.
    uint16_t asked = ReadCmd84RequestIndex(nFileIdx);
    DeviceDefinitionRecord adapter{};
    if (ReadDeviceDefinition(nFileIdx, &adapter) != 0) return 0;
    // An answer without an identity keeps the code it came with.
    if (!HasDataOfLength(m, hasData, kMinCmd84Data)) {
        AdvanceAfterIndex(nFileIdx, adapter, asked);
        return 0;
    }
    uint16_t answered = GetU16BE(d);
    // A mismatch is logged and no more: the answered index places the identity, while the asked
    // one drives the handshake.
    if (asked != answered) {
        fnLog(2, "\nERROR WiHartRxParsingFunctions: ERROR: CMD 84 request index (%d) does not match response index (%d)\n",
              asked, answered);
    }
    const uint8_t stored[kUniqueAddressSize] = {d[7], d[6], d[10], d[9], d[8]};
    bool operational = adapter.nProcessingState == 1;
    if (!operational) {
        if (IsAllZero(stored, sizeof stored)) {
            fnLog(2, "\nERROR WiHartRxParsingFunctions: ERROR: No Address present in response data CMD 84\n");
            fnLog(2, "\n* ERROR * WiHartRxParsingFunctions: Hart Command 84: ERROR: No Address present in response data\n");
            fnLog(1, "\n7 Overwrite in Periodic\n");
        } else {
            PlaceSubDeviceIdentity(m, adapter, answered, stored);
        }
    } else if (IsWiHartAdapter(adapter) && !IsAllZero(stored, sizeof stored)) {
        MacText mac = MacOf(adapter);
        int target = -1;
        if (GetFileIndexByMacAndUniqueId(mac.text, stored, &target) == 0) StoreSubDeviceIdentity(&m, target);
    }
    AdvanceAfterIndex(nFileIdx, adapter, asked);
    return 0;
}

// ---- Command 78 ------------------------------------------------------------------

int ParseCmd0078ResponseData(const HartMessage* pHartMessage, int nFileIdx, int hasData)
{
    fnLog(1, "\nCMD 78Rx Parsing: START\n");
    if (pHartMessage == nullptr || hasData == 0 || pHartMessage->ByteCount == 0) {
        fnLog(1, "\nCMD 78Rx ERROR: No data present in received CMD 78\n");
        return 0;
    }
    HartMessage m = ReceivedPart(*pHartMessage);
    const uint8_t* d = m.uHartResponseData;
    const size_t count = m.ByteCount;
    fnLog(1, "\nCMD 78Rx Parsing: Total data length: %d\n", m.ByteCount);
    if (count < kMinCmd78Data) {
        fnLog(1, "\nCMD 78Rx ERROR: Data length is not >= 5\n");
        return 0;
    }
    fnPrintMsgData(d, count);
    // The block count is the sender's claim; the loop also stops where the received bytes end.
    const int blocks = d[1];
    fnLog(1, "\nCMD 78Rx Parsing: # of commands: %d\n", blocks);
    size_t pos = 2;
    for (int n = 1; n <= blocks; ++n) {
        // A block is the command, its byte count c and c bytes of code and data.
        if (pos + 3 > count) break;
        const uint8_t c = d[pos + 2];
        // A cut block ends the parsing, but blocks before it have already been stored.
        if (pos + 3 + c > count) break;
        fnLog(1, "\nCMD 78Rx Parsing: processing cmd %d/%d\n", n, blocks);
        ParseAggregatedCommand(nFileIdx, GetU16BE(d + pos), c, c != 0 ? d[pos + 3] : 0, d + pos + 4);
        // The three header bytes are not part of c: a block at 2 with c = 5 puts the next one at
        // 10.
        pos += 3 + c;
    }
    fnLog(1, "\nCMD 78Rx Parsing: END\n");
    return 0;
}

int ParseAggregatedCommand(int nFileIdx, uint16_t command, uint8_t byteCount, uint8_t responseCode, const uint8_t* data)
{
    fnLog(1, "\nCMD 78Rx Embed Cmd START: Cmd: %d, Length: %d, RespCode: %d\n", command, byteCount, responseCode);
    // The byte count includes the response code, so 5 means four data bytes. Zero is handled
    // apart, as subtracting from it would wrap.
    const size_t dataLength = byteCount > 0 ? byteCount - 1u : 0u;
    // The dump is for a person at the console, beside the log lines.
    std::printf("Data for cmd %d\n", command);
    if (data != nullptr) fnPrintMsgData(data, dataLength);
    DeviceDefinitionRecord device = Definition(nFileIdx);
    MacText mac = MacOf(device);
    // Unless command 77 or 84 names a sub-device, the answer belongs to the device that sent the
    // aggregate.
    int target = nFileIdx;
    // Stays at none for a block with no bytes, which makes the call end with -1.
    int32_t slot = HART_CMD_IDX_NONE;
    // Zeroed, so the fixed command 77 positions read as 0 when the block is too short to reach
    // them.
    HartMessage block{};
    if (byteCount != 0 && data != nullptr) {
        block.cmd = command;
        block.ByteCount = static_cast<uint8_t>(dataLength);
        block.ResponseCode = responseCode;
        std::memcpy(block.uHartResponseData, data, dataLength);
        slot = fnGetHartCmdIdxByHartCmdResponse(command);
        const uint8_t* b = block.uHartResponseData;
        if (command == 77) {
            fnLog(1, "\nCMD 78Rx - Cmd 77 detected for dev %s\n", LongTagOf(device).text);
            const uint8_t* wire = b + kCmd77AddressPos;
            uint8_t stored[kUniqueAddressSize];
            ConvertAddressToWireOrder(wire, stored);
            // The wrapped answer must hold its header and the data its count names.
            const uint8_t embeddedCount = b[kCmd77CountPos];
            // The embedded count covers code, status and data, which begin at byte 10. With 20
            // bytes in the block it may be at most 10: code, status and eight data bytes at 12 to
            // 19. The length test comes first, so the subtraction cannot wrap.
            bool wellFormed = dataLength >= kCmd77DataPos && embeddedCount >= 2 &&
                              embeddedCount <= dataLength - (kCmd77DataPos - 2);
            // Drops the default target, so a malformed packet or an unknown address is not stored
            // as the adapter's own answer.
            target = -1;
            if (wellFormed) GetFileIndexByMacAndUniqueId(mac.text, stored, &target);
            if (target < 0) {
                fnLog(1, "\nCMD 78Rx FAILURE - Failed to find device targeted in CMD 77 packet. Address: %02X%02X%02X%02X%02X\n",
                      wire[0], wire[1], wire[2], wire[3], wire[4]);
            } else {
                uint16_t embedded = b[kCmd77CommandPos];
                size_t embeddedData = kCmd77DataPos;
                size_t embeddedLength = embeddedCount - 2u;
                // Needs at least 4: code, status and the two bytes of the command number. A count
                // of 8 gives six bytes after the status; the number takes two, and four bytes of
                // data remain from position 14.
                if (embedded == kExtendedCommand && embeddedCount > 3) {
                    embedded = GetU16BE(b + kCmd77DataPos);
                    embeddedData += 2;
                    embeddedLength -= 2;
                }
                HartMessage unwrapped{};
                unwrapped.cmd = embedded;
                unwrapped.ByteCount = static_cast<uint8_t>(embeddedLength);
                unwrapped.ResponseCode = b[kCmd77CodePos];
                // The slot now follows the embedded command, replacing the one found for command
                // 77. If there is none, the data is not copied and the call fails below.
                slot = fnGetHartCmdIdxByHartCmdResponse(embedded);
                if (slot != HART_CMD_IDX_NONE) std::memcpy(unwrapped.uHartResponseData, b + embeddedData, embeddedLength);
                fnLog(1, "\nCMD 78Rx - Cmd 77 embedded cmd: %d, lenght: %d, respCode: %d, targetDev: %s\n", embedded,
                      unwrapped.ByteCount, unwrapped.ResponseCode, LongTagOf(Definition(target)).text);
                // From here the unwrapped answer is stored like a plain one, only in the
                // sub-device's record.
                block = unwrapped;
            }
        } else if (command == 84) {
            uint16_t index = GetU16BE(b);
            fnLog(1, "\nCMD 78Rx - Cmd 84 detected for dev %s, subIndex: %d\n", LongTagOf(device).text, index);
            // Index 0 is the adapter itself and keeps the default target. A missing record gives
            // -1, and the answer is then not stored.
            if (index != 0) target = FindByMacAndIndex(mac.text, index);
        }
    }
    int result = -1;
    if (target >= 0 && slot != HART_CMD_IDX_NONE) {
        // Delayed-response codes say nothing about the stored answer.
        if (!IsDelayedResponseCode(block.ResponseCode)) WriteDeviceCmdResponseCode(target, block.cmd, block.ResponseCode);
        // An answer with an error code or no data leaves the data stored earlier in place.
        if (block.ResponseCode == 0 && block.ByteCount != 0) WriteDeviceDataRecord(target, slot, block, 1);
        fnLog(1, "\nCMD 78Rx Success - Parsing aggregated cmd data for %s. Cmd: %d, Length: %d, respCode: %d\n",
              LongTagOf(Definition(target)).text, block.cmd, block.ByteCount, block.ResponseCode);
        // Success means that record and slot were found; a nonzero response code still gives 0,
        // though no data was written.
        result = 0;
    } else {
        if (target < 0) fnLog(1, "\nCMD 78Rx FAILURE - Failed to find device targeted in CMD 78 data\n");
        if (slot == HART_CMD_IDX_NONE) fnLog(1, "\nCMD 78Rx FAILURE - Failed to find CMD targeted in CMD 78 data\n");
    }
    fnLog(1, "\nCMD 78Rx Embed Cmd END\n");
    return result;
}

// ---- Finalize ----------------------------------------------------------------------

int FinalizeSubDevices(int nFileIdx, const DeviceDefinitionRecord& definition)
{
    fnLog(1, "\nMote DEVICE_INIT_FINALIZE_SUB_DEVICES \n");
    MacText mac = MacOf(definition);
    for (int i = 0; i < kNumSubDeviceHoldingSlots; ++i) {
        SubDeviceHoldingSlot held;
        // Each slot is copied out under the mutex and worked on after its release, so the database
        // writes below never run with it held.
        if (CopySubDeviceHoldingSlot(&held, i) != 1) continue;
        fnLog(1, "\n7 Overwrite occurring from Periodic\n");
        if (std::strncmp(held.definition.MACaddress, mac.text, kMacTextSize) != 0) continue;
        fnLog(1, "\nMatching MAC\n");
        // The record is chosen by the held index, whatever address it has by now; this is the
        // overwrite that PlaceSubDeviceIdentity put off.
        int target = FindByMacAndIndex(mac.text, held.subDeviceIndex);
        if (target < 0) continue;
        fnLog(1, "\nOverwrite is about to happen\n");
        StoreSubDeviceIdentity(&held.message, target);
        ClearSubDeviceHoldingSlot(i);
        fnLog(1, "\nOverwrite complete\n");
    }
    // Identities of this adapter that found no record now never will: they
    // would otherwise keep their slots for the life of the service.
    ClearSubDeviceHoldingSlotsByMac(mac.text);
    fnLog(1, "\nPast Holding Data - Set Sub Devices Connected\n");
    // Reads the adapter's record again so the count is current; the caller's copy serves only when
    // there is no file index.
    DeviceDefinitionRecord current = nFileIdx >= 0 ? Definition(nFileIdx) : definition;
    fnLog(1, "\nNumber of Sub Devices %d\n", static_cast<int>(current.nNumOfSubDevices));
    uint32_t last = std::min(current.nNumOfSubDevices, kMaxSubDeviceSearch);
    for (uint32_t k = 1; k <= last; ++k) {
        int sub = FindByMacAndIndex(mac.text, k);
        if (sub < 0) continue;
        // A sub-device that is already operational keeps its connection status, but its two
        // markers are set below all the same.
        if (IsDeviceOperational(sub) != 1) SetDeviceConnectionStatus(sub, 0);
        // Connecting clears every marker, and these two make the sub-device reachable.
        SetCmdMarker(sub, HART_IDX_CMD0077_REQ);
        SetCmdMarker(sub, HART_IDX_CMD0021_REQ);
        fnLog(1, "\nConnected Sub Devices index = %d\n", static_cast<int>(k));
    }
    // Comes last, so that it sees the records with the held identities already applied.
    RemoveDuplicateSubDevices();
    return 0;
}
