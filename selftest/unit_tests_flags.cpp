// Self-tests of the 16-bit flag operations, the WiHart priority queues, the
// Modbus multi-register stale check and the typed XML read.
#include <cstdio>
#include <cstring>

#include "config/gateway_config.h"
#include "core/bytes.h"
#include "core/queue.h"
#include "core/thread_data.h"
#include "core/xml.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_cmd_index.h"
#include "modbus/modbus_handler.h"
#include "selftest/unit_tests.h"
#include "selftest/unit_tests_detail.h"
#include "wihart/qos_replies.h"
#include "wihart/wihart_queues.h"

namespace {

// Lowers the result on a mismatch and never raises it, so one failure sticks through later
// matches; the caller starts it at 1. The line is a parameter because __LINE__ in here would name
// this helper instead of the failing check.
void CheckMask(uint32_t* result, uint16_t expected, uint16_t actual, int line)
{
    if (expected == actual) return;
    PrintMaskTestMismatch(expected, actual, line);
    *result = 0;
}

// Compares for equality, not for truth, so the bit functions have to return exactly 1 or 0;
// returning the masked bits would fail the check.
void CheckBits(uint32_t* result, int expected, int actual, uint16_t mask, uint16_t bits, int line)
{
    if (expected == actual) return;
    std::printf("line:%d expected %d, mask 0x%X, bits 0x%X\n", line, expected, mask, bits);
    *result = 0;
}

// Expected is 1 for a post that the queue accepts and 0 for one that it refuses.
void CheckPost(uint32_t* result, int expected, int actual, int line)
{
    if (expected == actual) return;
    std::printf("line(%d) unexpected result posting to q\n", line);
    *result = 0;
}

// Five paths of a device: two with links (the active neighbours), three unused.
constexpr const char* kPathsReply =
    "<config><Paths>"
    "<Path><pathId>65539</pathId><moteAMac>00-17-0D-00-00-38-03-C1</moteAMac>"
    "<moteBMac>00-17-0D-00-00-38-03-CA</moteBMac><numLinks>6</numLinks>"
    "<pathDirection>downstream</pathDirection><pathQuality>72.36</pathQuality></Path>"
    "<Path><pathId>131075</pathId><moteAMac>00-17-0D-00-00-38-03-C1</moteAMac>"
    "<moteBMac>00-17-0D-00-00-38-03-CB</moteBMac><numLinks>2</numLinks>"
    "<pathDirection>upstream</pathDirection><pathQuality>91.18</pathQuality></Path>"
    "<Path><pathId>196612</pathId><moteAMac>00-17-0D-00-00-38-03-C1</moteAMac>"
    "<moteBMac>00-17-0D-00-00-38-03-CC</moteBMac><numLinks>0</numLinks>"
    "<pathDirection>unused</pathDirection><pathQuality>75.00</pathQuality></Path>"
    "<Path><pathId>196613</pathId><moteAMac>00-17-0D-00-00-38-03-C1</moteAMac>"
    "<moteBMac>00-17-0D-00-00-38-03-CD</moteBMac><numLinks>0</numLinks>"
    "<pathDirection>unused</pathDirection><pathQuality>75.00</pathQuality></Path>"
    "<Path><pathId>196614</pathId><moteAMac>00-17-0D-00-00-38-03-C1</moteAMac>"
    "<moteBMac>00-17-0D-00-00-38-03-CE</moteBMac><numLinks>0</numLinks>"
    "<pathDirection>unused</pathDirection><pathQuality>75.00</pathQuality></Path>"
    "</Paths></config>";
// The leading space is legal because no XML declaration follows it.
constexpr const char* kStatCurReply =
    " <config><Network><Statistics><statCur><netReliability>100.00</netReliability>"
    "<netPathStability>66.59</netPathStability><netLatency>2153</netLatency></statCur></Statistics></Network></config>";
// Path 131075 is also the second path of kPathsReply, but the two texts are parsed apart and into
// different structures.
constexpr const char* kPathStatisticsReply =
    "<config><Network><Paths><Path><pathId>131075</pathId><Statistics><stat15Min>"
    "<abPwr>-64</abPwr><baPwr>-68</baPwr><stability>67.90</stability>"
    "</stat15Min></Statistics></Path></Paths></Network></config>";


}  // namespace

// Stands outside the unnamed namespace, so other files can call it too. The 32-bit parameters take
// the 16-bit masks of this file unchanged.
void PrintMaskTestMismatch(uint32_t expected, uint32_t actual, int line)
{
    std::printf("line:%d expected mask 0x%X, actual mask 0x%X\n", line, expected, actual);
}

// One word is carried through all steps, so each expected value builds on the calls before it and
// the order cannot be changed freely.
void UNIT_TEST_CommonMasking()
{
    uint32_t result = 1;
    uint16_t word = 0;
    SetBitFlags(&word, 0, 1);
    CheckMask(&result, 0, word, __LINE__);
    SetBitFlags(&word, 0x1111, 1);
    CheckMask(&result, 0x1111, word, __LINE__);
    // With 0 as the last argument the bits already set stay: 0x1111 and 0x2222 together give
    // 0x3333.
    SetBitFlags(&word, 0x2222, 0);
    CheckMask(&result, 0x3333, word, __LINE__);
    CheckBits(&result, 1, AllBitsSet(word, 0x3333), 0x3333, word, __LINE__);
    // A subset is enough for AllBitsSet: 0x3333 holds both bits 0 and 1 of every hex digit, and
    // 0x2222 asks for bit 1 alone.
    CheckBits(&result, 1, AllBitsSet(word, 0x2222), 0x2222, word, __LINE__);
    CheckBits(&result, 1, AllBitsSet(word, 0x0003), 0x0003, word, __LINE__);
    CheckBits(&result, 1, AnyBitSet(word, 0x0003), 0x0003, word, __LINE__);
    // 0x8888 asks for the top bit of each hex digit, which 0x3333 has nowhere, so even AnyBitSet
    // must answer 0.
    CheckBits(&result, 0, AnyBitSet(word, 0x8888), 0x8888, word, __LINE__);
    RecordUnitTest("UNIT_TEST_CommonMasking", result);
}

// Checks that a request waits in one queue at a time: a second post is refused at the same or a
// lower priority and moves the request when the new priority is higher. The test takes nothing out
// between posts, so each expectation depends on the posts before it.
void UNIT_TEST_WiHART_PriorityQ()
{
    ThreadData* txSlot = nullptr;
    if (InitWiHartTxQueues(&txSlot) != 0) {
        RecordUnitTest("UNIT_TEST_WiHART_PriorityQ", 0);
        return;
    }
    // A(i) and B(i) differ only in the requester, so they are different requests.
    QueueItem a[3];
    QueueItem b[3];
    for (int i = 0; i < 3; ++i) {
        // The number 23 + i and the index i tell the three items of one array apart.
        QueueItemInit(&a[i], 1, 0, static_cast<uint32_t>(23 + i), QUEUE_STATUS_UNKNOWN, nullptr, nullptr, i, nullptr);
        QueueItemInit(&b[i], 2, 0, static_cast<uint32_t>(23 + i), QUEUE_STATUS_UNKNOWN, nullptr, nullptr, i, nullptr);
    }
    uint32_t result = 1;
    // Six different requests, two for each priority, are all accepted. They are the starting
    // position for the repeated posts below.
    CheckPost(&result, 1, PostToWiHartHighPriorityQueue(&a[0]), __LINE__);
    CheckPost(&result, 1, PostToWiHartMediumPriorityQueue(&a[1]), __LINE__);
    CheckPost(&result, 1, PostToWiHartLowPriorityQueue(&a[2]), __LINE__);
    CheckPost(&result, 1, PostToWiHartHighPriorityQueue(&b[0]), __LINE__);
    CheckPost(&result, 1, PostToWiHartMediumPriorityQueue(&b[1]), __LINE__);
    CheckPost(&result, 1, PostToWiHartLowPriorityQueue(&b[2]), __LINE__);
    CheckPost(&result, 0, PostToWiHartLowPriorityQueue(&a[0]), __LINE__);      // waits higher already
    CheckPost(&result, 1, PostToWiHartHighPriorityQueue(&a[1]), __LINE__);     // moved up from MED
    CheckPost(&result, 1, PostToWiHartMediumPriorityQueue(&a[2]), __LINE__);   // moved up from LOW
    // The last three posts repeat b[0], b[1] and b[2] in the queue where each already waits, so
    // none is accepted.
    CheckPost(&result, 0, PostToWiHartHighPriorityQueue(&b[0]), __LINE__);
    CheckPost(&result, 0, PostToWiHartMediumPriorityQueue(&b[1]), __LINE__);
    CheckPost(&result, 0, PostToWiHartLowPriorityQueue(&b[2]), __LINE__);
    DestroyWiHartTxQueues(&txSlot);
    RecordUnitTest("UNIT_TEST_WiHART_PriorityQ", result);
}

// Asks the same question twice, once right after storing and once after the stale time has passed.
// The answer must change from 0 to 1 with no change to the data.
void UNIT_TEST_IsMultiHartReadStaleBySlaveId()
{
    constexpr uint8_t kSlaveId = 2;
    ClearDeviceDatabase();
    DeviceDefinitionRecord def{};
    std::snprintf(def.MACaddress, sizeof def.MACaddress, "%s", "AA-BB-CC-DD-EE-FFFF12345");
    // The check finds the device by this slave id, so it has to equal the one passed below.
    def.nSlaveID = kSlaveId;
    def.nMoteId = kTestDeviceMoteId;
    def.eDeviceType = DEVICE_TYPE_WIHART;
    // Writes record 0 directly instead of making a new entry, so the test chooses the mote id,
    // slave id and type itself.
    WriteDeviceRecordByType(0, DB_RECORD_DEFINITION, kHartCmdIdxNone, def);
    // Only the time of storing matters: as much of each canned text as its slot holds.
    WriteDeviceRecordByType(0, DB_RECORD_COMMAND_DATA, HART_IDX_CMD0000_RSP, kCannedCmd0Response,
                            GetDeviceRecordSize(DB_RECORD_COMMAND_DATA, HART_IDX_CMD0000_RSP));
    // The text goes in as it stands, without conversion from hex, since nothing here decodes it.
    WriteDeviceRecordByType(0, DB_RECORD_COMMAND_DATA, HART_IDX_CMD0001_RSP, kCannedCmd1Response,
                            GetDeviceRecordSize(DB_RECORD_COMMAND_DATA, HART_IDX_CMD0001_RSP));

    uint32_t result = 1;
    int32_t staleRows[kModbusMaxStaleRows];
    // Registers 0 to 19: the rows of commands 0 (0-16) and 1 (17-19).
    if (IsMultiHartReadStaleBySlaveId(kSlaveId, 0, 20, staleRows, nullptr) != 0) result = 0;
    // Waits for the full stale time, through the replaceable sleep. The fresh check has to come
    // before this line.
    UnitTestSleepMs(static_cast<uint32_t>(GetStaleDataTimerMs()));
    // The rows are looked at only after a return of 1, because || stops at the first true part;
    // before that the array may be unset. Both rows are expected, in ascending order.
    if (IsMultiHartReadStaleBySlaveId(kSlaveId, 0, 20, staleRows, nullptr) != 1 || staleRows[0] != 0 ||
        staleRows[1] != 1)
        result = 0;
    // Removes the invented device so that later tests do not find it.
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_IsMultiHartReadStaleBySlaveId", result);
}

// Reads a number by the names of its parent and its own element. TestVal2 is a text sibling that
// must not be picked up instead.
void UNIT_TEST_GetDataFromChildNodeByParent()
{
    constexpr const char* kXml =
        "<TestXML><Statistics><TestVal1>20</TestVal1><TestVal2>TEST</TestVal2></Statistics></TestXML>";
    uint32_t result = 1;
    xmlDocPtr doc = XmlParseMemory(kXml, static_cast<int>(std::strlen(kXml)));
    // Starts zeroed, so a 20 in the first byte can only come from the read.
    uint8_t value[kXmlValueBufferSize] = {};
    // The order protects the later parts: no read without a document, and no look at the value
    // after a failed read.
    if (doc == nullptr || GetDataFromChildNodeByParent(doc, "Statistics", "TestVal1", XML_VALUE_UINT8, value) != 0 ||
        value[0] != 20) {
        std::printf("line(%d) unexpected result for %s\n", __LINE__, "atoi(pData)");
        result = 0;
    }
    if (doc != nullptr) xmlFreeDoc(doc);
    RecordUnitTest("UNIT_TEST_GetDataFromChildNodeByParent", result);
}

// Runs the three parsers on canned replies and prints what they return and store. It compares
// nothing, so the recorded 1 says that the calls came back, not that the values are right.
void UNIT_TEST_GetPathInfoFromXmlResponse()
{
    // Both structures start zeroed, so a field that a parser leaves alone prints as 0.
    QoSDeviceData device{};
    QoSNetworkStats stats{};
    const int paths = GetPathInfoFromXmlResponse(kPathsReply, &device);
    std::printf("\n GetPathInfoFromXmlResponse = %d, nNumPaths = %d, nNumActiveNeighbors = %u", paths, device.nNumPaths,
                device.nNumActiveNeighbors);
    // Bounded by the array as well as by the count, so a count above kQoSMaxPaths cannot lead the
    // loop past sPaths.
    for (int i = 0; i < device.nNumPaths && i < kQoSMaxPaths; ++i) {
        const QoSPathData& p = device.sPaths[i];
        std::printf("\n Path %u: %s -> %s, links %d, direction %u, quality %f", p.nPathId, p.MoteAMac, p.MoteBMac,
                    p.nNumLinks, p.ePathDirection, static_cast<double>(p.fPathQuality));
    }
    // The values stand under statCur; only stat15Min is read.
    const int network = GetNetworkStatisticsFromXmlResponse(kStatCurReply, &stats);
    std::printf("\n GetNetworkStatisticsFromXmlResponse = %d, fNetReliability = %f, nNetLatency = %u", network,
                static_cast<double>(stats.fNetReliability), stats.nNetLatency);
    QoSPathStats pathStats{};
    const int path = GetPathStatisticsFromXmlResponse(kPathStatisticsReply, &pathStats);
    std::printf("\n GetPathStatisticsFromXmlResponse = %d, nAtoBrssi = %d, nBtoArssi = %d, fStability = %f\n", path,
                pathStats.nAtoBrssi, pathStats.nBtoArssi, static_cast<double>(pathStats.fStability));
    RecordUnitTest("UNIT_TEST_GetPathInfoFromXmlResponse", 1);
}
