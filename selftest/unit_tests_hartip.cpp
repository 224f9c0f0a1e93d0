// Self-tests of the HART-IP server's session table, message header check,
// token-passing PDU parse, checks and command 77 unwrapping, and the
// delayed-response table.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/bytes.h"
#include "core/os.h"
#include "core/pool.h"
#include "core/queue.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartip/hartip_delayed.h"
#include "hartip/hartip_message.h"
#include "hartip/hartip_pdu.h"
#include "hartip/hartip_session.h"
#include "selftest/unit_tests.h"
#include "selftest/unit_tests_detail.h"

namespace {

// A failed check prints its line and label and drops the result; the test
// goes on with its other checks.
struct Checker {
    // Starts as passed and is never set back to 1, so a single failed check decides the test.
    uint32_t result = 1;
    // Keeps failed checks from printing; they still drop the result. The session and header tests
    // leave it off, the PDU and delayed-response tests turn it on.
    bool quiet = false;
    void operator()(bool ok, int line, const char* label)
    {
        if (ok) return;
        if (!quiet) std::printf("line(%d) unexpected result for %s\n", line, label);
        result = 0;
    }
};
// A macro, so that __LINE__ is the line of the check and not one inside Checker.
#define UT_CHECK(check, condition, label) (check)((condition), __LINE__, (label))

// The test's socket numbers are invented: the table must never close them.
int KeepSocket(int) { return 0; }

// The port is given in host order and stored in network order, as the socket structures need it;
// tests compare the stored forms.
sockaddr_in Peer(const char* ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Fields not set here stay 0, nLastActivity among them; a test that needs a time of last activity
// sets it afterwards.
HartIpSession MakeSession(uint32_t state, int32_t socket, const sockaddr_in& peer)
{
    HartIpSession s{};
    s.eState = state;
    s.eTransport = HARTIP_TRANSPORT_TCP;
    s.nInactivityPeriod = 60000;
    s.nSocket = socket;
    s.sPeerAddress = peer;
    return s;
}

// Compares the table's copy with the expected session field by field. The peer is compared by
// address and port, and nLastActivity is left out because the table may change it.
void CheckSessionCopy(Checker& check, int handle, const HartIpSession& expected)
{
    HartIpSession copy{};
    // Without a copy the fields would be zeros and fail one after another, so this counts as one
    // failure and ends here.
    if (GetSessionCopy(handle, &copy) != 1) {
        UT_CHECK(check, false, "GetSessionCopy");
        return;
    }
    UT_CHECK(check, copy.eState == expected.eState, "sSession.eState");
    UT_CHECK(check, copy.eTransport == expected.eTransport, "sSession.eTransport");
    UT_CHECK(check, copy.nInactivityPeriod == expected.nInactivityPeriod, "sSession.nInactivityPeriod");
    UT_CHECK(check, copy.nSocket == expected.nSocket, "sSession.nSocket");
    UT_CHECK(check, copy.sPeerAddress.sin_addr.s_addr == expected.sPeerAddress.sin_addr.s_addr,
          "sSession.sPeerAddress.sin_addr.s_addr");
    UT_CHECK(check, copy.sPeerAddress.sin_port == expected.sPeerAddress.sin_port, "sSession.sPeerAddress.sin_port");
}

// A device definition whose unique address is the given wire bytes, kept in
// the database's stored order so that lookups by address find it.
void WriteAddressedDevice(int fileIdx, const uint8_t (&wire)[kUniqueAddressSize], uint8_t slaveId, uint32_t operational)
{
    DeviceDefinitionRecord def{};
    // The record number becomes the last byte, so the devices of one test get different MAC
    // addresses: record 2 gives one ending in 02.
    std::snprintf(def.MACaddress, sizeof def.MACaddress, "00-1B-1E-00-00-00-00-%02X", static_cast<unsigned>(fileIdx));
    def.eDeviceType = fileIdx == kAccessPointFileIdx ? DEVICE_TYPE_ACCESS_POINT : DEVICE_TYPE_WIHART;
    // Mote ids start at 1 where records start at 0, so record 2 belongs to mote 3.
    def.nMoteId = static_cast<uint32_t>(fileIdx + 1);
    def.nSlaveID = slaveId;
    def.nProcessingState = operational;
    // Used here from wire order to stored order, which relies on the conversion undoing itself.
    ConvertAddressToWireOrder(wire, def.Address);
    WriteDeviceDefinition(fileIdx, def);
}

// The two addresses also differ in the top bit of the first byte, which the parser reports as the
// master address: '1' is 0x31 and gives 0, while 0x80 gives 1.
constexpr uint8_t kAddress12345[kUniqueAddressSize] = {'1', '2', '3', '4', '5'};
constexpr uint8_t kAddress6789[kUniqueAddressSize] = {0x80, '6', '7', '8', '9'};

// Builds a PDU as if it had just been parsed, so that the checks can be tested without composing
// bytes. Both lengths start equal, as for a complete frame; a test that wants a mismatch changes
// one of them.
TokenPassingPdu MakeParsedPdu(uint8_t addressType, uint8_t master, uint16_t command, uint16_t length,
                              uint8_t checkByte, uint8_t computedCheckByte, uint8_t slaveId)
{
    TokenPassingPdu pdu{};
    pdu.nAddressType = addressType;
    pdu.nMasterAddress = master;
    pdu.nCommand = command;
    // A command above 255 does not fit the command byte, which then holds the extended marker
    // while nCommand keeps the number: 2381 is stored that way, 12 is the same in both.
    pdu.nCommandByte = static_cast<uint8_t>(command <= 0xFF ? command : kPduCommandExtended);
    std::memcpy(pdu.abUniqueId, "56789", sizeof pdu.abUniqueId);
    pdu.nParsedLength = length;
    pdu.nSuppliedLength = length;
    pdu.nCheckByte = checkByte;
    pdu.nComputedCheckByte = computedCheckByte;
    pdu.nSlaveId = slaveId;
    return pdu;
}

// Checks the return value and the status together. The status starts as unknown, so expecting
// unknown means that the validation must set no error. The caller passes its own line, since the
// macro would give the line in here.
void CheckValidate(Checker& check, const TokenPassingPdu& pdu, int valid, uint32_t status, int line)
{
    QueueStatus s = QUEUE_STATUS_UNKNOWN;
    const int r = ValidateTokenPassingPdu(&pdu, &s);
    check(r == valid && s == status, line, "ValidateTokenPassingPdu");
}

// The two ids differ in the third byte alone, so a comparison that skipped it would mix up their
// entries.
constexpr uint8_t kUniqueIdU1[kUniqueAddressSize] = {'1', '2', '3', '4', '5'};
constexpr uint8_t kUniqueIdU2[kUniqueAddressSize] = {'1', '2', '0', '4', '5'};

// Names one entry of the delayed-response table by its three parts. The id is a pointer to an
// array that must outlive the key; the keys below use constants.
struct DrKey {
    const uint8_t* id;
    uint16_t command;
    uint16_t session;
};

}  // namespace

// Takes two sessions through adding, activation and lookup by socket and by address, then checks
// the range of the session ids.
void UNIT_TEST_HartIpSessions()
{
    Checker check;
    // Has to come before the first session is added, because the table would otherwise close the
    // invented numbers as real descriptors of this process.
    SetHartIpSocketCloser(KeepSocket);
    InitHartIpSessions(nullptr);
    UT_CHECK(check, GetActiveSessionCount() == 0, "GetActiveSessionCount()");

    HartIpSession one = MakeSession(SESSION_STATE_PENDING, 2345, Peer("192.168.1.10", 5094));
    AddHartIpSession(&one);
    // A pending session is in the table but does not count as active, so the count stays 0 until
    // the state changes below.
    UT_CHECK(check, GetActiveSessionCount() == 0, "GetActiveSessionCount()");
    const int h1 = FindSessionBySocket(2345);
    UT_CHECK(check, h1 != INVALID_SESSION, "(hSession!=INVALID_SESSION)");
    SetSessionState(h1, SESSION_STATE_ACTIVE);
    // The table holds its own state, so the local session is changed as well to remain the
    // expected value.
    one.eState = SESSION_STATE_ACTIVE;
    UT_CHECK(check, GetActiveSessionCount() == 1, "GetActiveSessionCount()");
    CheckSessionCopy(check, h1, one);

    HartIpSession two = MakeSession(SESSION_STATE_ACTIVE, 2346, Peer("192.168.1.11", 5095));
    two.nLastActivity = GetMonotonicMs();
    AddHartIpSession(&two);
    UT_CHECK(check, GetActiveSessionCount() == 2, "GetActiveSessionCount()");
    // The peers differ in both address and port, so each lookup has one right answer.
    CheckSessionCopy(check, FindSessionByAddress(&one.sPeerAddress, HARTIP_TRANSPORT_TCP), one);
    CheckSessionCopy(check, FindSessionByAddress(&two.sPeerAddress, HARTIP_TRANSPORT_TCP), two);

    int sockets[kHartIpMaxSessions] = {};
    UT_CHECK(check, GetSessionSockets(sockets, kHartIpMaxSessions) == 2, "nSocketCount");

    uint16_t id = HARTIP_CLIENT_MIN;
    // Feeds each id back in to get the next. The lower limit may be handed out, the upper one may
    // not, and a step past the end has to come back into the range.
    for (int i = 0; i < 3040; ++i) {
        id = GetNextSessionId(id);
        UT_CHECK(check, id >= HARTIP_CLIENT_MIN && id < HARTIP_CLIENT_MAX,
              "(nSessionId >= HARTIP_CLIENT_MIN && nSessionId < HARTIP_CLIENT_MAX)");
    }
    // The sessions are freed while KeepSocket is still installed; restoring the normal closer
    // first would let it act on the invented sockets.
    FreeHartIpSessions();
    SetHartIpSocketCloser(nullptr);
    RecordUnitTest("UNIT_TEST_HartIpSessions", check.result);
}

// Sends a fixed series of headers through one session and checks the verdict and, for the refused
// ones, the reason.
void UNIT_TEST_HartIpMessage()
{
    Checker check;
    SetHartIpSocketCloser(KeepSocket);
    InitHartIpSessions(nullptr);
    const HartIpSession session = MakeSession(SESSION_STATE_ACTIVE, 2345, Peer("192.168.1.10", 5094));
    // The steps share this session, and with it the last sequence number.
    const int handle = AddHartIpSession(&session);
    UT_CHECK(check, handle != INVALID_SESSION, "(hSession != INVALID_SESSION)");

    // messageLength is what the header claims and received is how many bytes arrived. Apart from
    // the short-header step, the two have to agree for a header to pass.
    struct Step {
        uint8_t version;
        uint8_t messageId;
        uint16_t sequence;
        uint16_t messageLength;
        size_t received;
        bool valid;
        HartIpHeaderCheck reason;
    };
    // The sequence window of 20 is armed by the first check; every number is
    // kept as the last one, accepted or not.
    constexpr Step kSteps[] = {
        {1, 0, 1, 8, 8, true, HARTIP_MSG_VALID},
        {1, 0, 2, 8, 7, false, HARTIP_BAD_MSG_HEADER_LEN},
        {2, 0, 3, 8, 8, false, HARTIP_BAD_MSG_VERSION},
        {1, 0, 65535, 8, 8, false, HARTIP_BAD_MSG_SEQNUM},
        {1, 0, 0, 8, 8, true, HARTIP_MSG_VALID},
        {1, 0, 20, 8, 8, true, HARTIP_MSG_VALID},
        {1, 0, 16, 8, 8, false, HARTIP_BAD_MSG_SEQNUM},
        {1, 0, 65530, 8, 8, false, HARTIP_BAD_MSG_SEQNUM},
        {1, 0, 5, 8, 8, true, HARTIP_MSG_VALID},
        {1, 45, 6, 8, 8, false, HARTIP_BAD_MSG_UNSUPPORTED_MSGID},
        {1, 0, 7, 8, 9, false, HARTIP_BAD_MSG_DATA_LEN},
        {1, 0, 8, 13, 8, false, HARTIP_BAD_MSG_DATA_LEN},
    };
    // The steps must run in this order, as each number is judged against the one before. After
    // 65535, 0 is one step on and passes, and 20 is exactly 20 on and still passes. 16 then lies
    // behind 20 and is refused, as is 65530 behind 16. From 65530 to 5 is 11 steps across the
    // wrap, so 5 passes.
    for (const Step& s : kSteps) {
        HartIpHeader header{.Version = s.version, .MessageType = 0, .MessageId = s.messageId, .Status = 0,
                            .SequenceNumber = s.sequence, .MessageLength = s.messageLength};
        // One byte longer than the header, so the step that reports 9 received bytes still has 9
        // bytes behind it.
        uint8_t bytes[kHartIpHeaderSize + 1] = {};
        EncodeHartIpHeader(header, bytes);
        HartIpHeaderCheck reason = HARTIP_MSG_VALID;
        const bool valid = ValidateHartIpHeader(s.received, bytes, handle, &reason) == 1;
        UT_CHECK(check, valid == s.valid, "bValid");
        // The reason matters for refused headers alone; accepted steps are judged by the verdict.
        if (!s.valid) {
            // Every branch makes the same comparison. The switch serves to put the name of the
            // expected reason into the printed label.
            switch (s.reason) {
            case HARTIP_BAD_MSG_HEADER_LEN: UT_CHECK(check, reason == s.reason, "HARTIP_BAD_MSG_HEADER_LEN"); break;
            case HARTIP_BAD_MSG_VERSION: UT_CHECK(check, reason == s.reason, "HARTIP_BAD_MSG_VERSION"); break;
            case HARTIP_BAD_MSG_SEQNUM: UT_CHECK(check, reason == s.reason, "HARTIP_BAD_MSG_SEQNUM"); break;
            case HARTIP_BAD_MSG_UNSUPPORTED_MSGID:
                UT_CHECK(check, reason == s.reason, "HARTIP_BAD_MSG_UNSUPPORTED_MSGID");
                break;
            default: UT_CHECK(check, reason == s.reason, "HARTIP_BAD_MSG_DATA_LEN"); break;
            }
        }
    }
    FreeHartIpSessions();
    SetHartIpSocketCloser(nullptr);
    RecordUnitTest("UNIT_TEST_HartIpMessage", check.result);
}

// Covers refused input first, then a frame cut short, then two complete frames whose fields are
// compared one by one.
void UNIT_TEST_ParseTokenPassingPdu()
{
    Checker check{.quiet = true};
    ClearDeviceDatabase();
    // The slave ids 6 and 200 must come back from the parser, which shows that it found the device
    // by the address in the frame.
    WriteAddressedDevice(1, kAddress12345, 6, 0);
    WriteAddressedDevice(2, kAddress6789, 200, 0);

    // One byte more than the longest PDU, so the length of 268 below still describes memory that
    // exists.
    uint8_t bytes[kPduMaxLength + 1];
    TokenPassingPdu pdu{};
    UT_CHECK(check, ParseTokenPassingPdu(nullptr, 0, nullptr, nullptr) == 0, "no bytes, no output");
    UT_CHECK(check, ParseTokenPassingPdu(nullptr, 5, &pdu, nullptr) == 0, "no bytes");
    std::memset(bytes, 0xFF, sizeof bytes);
    // Lengths 4 and 268 lie just outside the accepted range; 5 and 267 are its ends.
    UT_CHECK(check, ParseTokenPassingPdu(bytes, 4, &pdu, nullptr) == 0, "length 4");
    UT_CHECK(check, ParseTokenPassingPdu(bytes, 268, &pdu, nullptr) == 0, "length 268");
    UT_CHECK(check, ParseTokenPassingPdu(bytes, 5, nullptr, nullptr) == 0, "no output");

    // A polling address at the outer level names an access point; there is none.
    std::memset(bytes, 0, sizeof bytes);
    // A zero delimiter has its top bit clear, which means a polling address. The database was
    // cleared and just records 1 and 2 were written, so no access point is found.
    UT_CHECK(check, ParseTokenPassingPdu(bytes, kPduMaxLength, &pdu, nullptr) == 0, "267 zero bytes");

    // Five bytes of a frame of 0xFF: only they are read, the rest reads as absent.
    std::memset(bytes, 0xFF, sizeof bytes);
    // Resets the output, so nothing compared below can be left over from an earlier call.
    pdu = TokenPassingPdu{};
    UT_CHECK(check, ParseTokenPassingPdu(bytes, 5, &pdu, nullptr) == 1, "0xFF frame");
    // Four address bytes follow the delimiter within the five that count, so the fifth reads as 0
    // although the buffer holds 0xFF there.
    constexpr uint8_t kFiveRead[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    constexpr uint8_t kNone[3] = {};
    // The delimiter splits from the top into 1, 2, 2 and 3 bits: address type, expansion bytes,
    // physical layer and frame type. With 0xFF these are 1, 3, 3 and 7. The master address comes
    // from the first address byte.
    UT_CHECK(check, pdu.nAddressType == 1 && pdu.nExpansionBytes == 3 && pdu.nPhysicalLayerType == 3 &&
                     pdu.nFrameType == 7 && pdu.nMasterAddress == 1,
          "0xFF delimiter");
    // No stored device has this address, so the slave id is 0. The delimiter announces three
    // expansion bytes, but none arrived and they read as 0.
    UT_CHECK(check, std::memcmp(pdu.abAddress, kFiveRead, 5) == 0 && pdu.nSlaveId == 0 &&
                     std::memcmp(pdu.abExpansion, kNone, 3) == 0,
          "0xFF address");
    // The data pointer stops at the end of the supplied bytes, with nothing available behind it.
    UT_CHECK(check, pdu.nCommandByte == 0 && pdu.nCommand == 0 && pdu.nByteCount == 0 && pdu.nDataCount == 0 &&
                     pdu.pData == bytes + 5 && pdu.nDataAvailable == 0,
          "0xFF command and data");
    // Five times 0xFF combined by exclusive or gives 0xFF. The parsed length is what the frame
    // should have had: 1 delimiter, 5 address, 3 expansion, 1 command, 1 byte count and 1 check
    // byte make 12, against 5 supplied.
    UT_CHECK(check, pdu.nCheckByte == 0 && pdu.nComputedCheckByte == 0xFF && pdu.nParsedLength == 12 &&
                     pdu.nSuppliedLength == 5,
          "0xFF lengths");

    // Extended command 1256, sent big-endian as HART sends it.
    const uint8_t extended[19] = {0xA2, '1', '2', '3', '4', '5', 'P', 31, 9, 0x04, 0xE8,
                                  'x',  'C', '-', '1', '2', '5', '6', '/'};
    UT_CHECK(check, ParseTokenPassingPdu(extended, sizeof extended, &pdu, nullptr) == 1, "19 bytes");
    constexpr uint8_t kExpansionP[3] = {'P', 0, 0};
    // 0xA2 is binary 1 01 00 010: unique address, one expansion byte, physical layer 0, frame type
    // 2.
    UT_CHECK(check, pdu.nAddressType == 1 && pdu.nExpansionBytes == 1 && pdu.nPhysicalLayerType == 0 &&
                     pdu.nFrameType == 2 && pdu.nMasterAddress == 0,
          "19 bytes delimiter");
    UT_CHECK(check, std::memcmp(pdu.abAddress, kAddress12345, 5) == 0 && pdu.nSlaveId == 6 &&
                     std::memcmp(pdu.abExpansion, kExpansionP, 3) == 0,
          "19 bytes address");
    // Command byte 31 marks an extended command, whose number is in the first two data bytes:
    // 0x04E8 is 1256. They count in the byte count, so 9 leaves 7 data bytes, and the data starts
    // at 1 + 5 + 1 + 1 + 1 + 2 = 11.
    UT_CHECK(check, pdu.nCommandByte == 31 && pdu.nCommand == 1256 && pdu.nByteCount == 9 && pdu.nDataCount == 7 &&
                     pdu.pData == extended + 11,
          "19 bytes command");
    // '/' is 0x2F, the exclusive or of the 18 bytes before it, so the supplied and computed check
    // bytes agree.
    UT_CHECK(check, pdu.nCheckByte == '/' && pdu.nComputedCheckByte == '/' && pdu.nParsedLength == 19 &&
                     pdu.nSuppliedLength == 19,
          "19 bytes lengths");

    // 0xCE is binary 1 10 01 110, so two expansion bytes follow the address. The closing 'A' is
    // the exclusive or of the 11 bytes before it.
    const uint8_t shortFrame[12] = {0xCE, 0x80, '6', '7', '8', '9', 'Q', 'u', 11, 1, '!', 'A'};
    UT_CHECK(check, ParseTokenPassingPdu(shortFrame, sizeof shortFrame, &pdu, nullptr) == 1, "12 bytes");
    constexpr uint8_t kExpansionQu[3] = {'Q', 'u', 0};
    UT_CHECK(check, pdu.nAddressType == 1 && pdu.nExpansionBytes == 2 && pdu.nPhysicalLayerType == 1 &&
                     pdu.nFrameType == 6 && pdu.nMasterAddress == 1,
          "12 bytes delimiter");
    UT_CHECK(check, std::memcmp(pdu.abAddress, kAddress6789, 5) == 0 && pdu.nSlaveId == 200 &&
                     std::memcmp(pdu.abExpansion, kExpansionQu, 3) == 0,
          "12 bytes address");
    // Command 11 fits the command byte, so nothing is taken from the data and both counts are 1.
    // The data starts at 1 + 5 + 2 + 1 + 1 = 10.
    UT_CHECK(check, pdu.nCommandByte == 11 && pdu.nCommand == 11 && pdu.nByteCount == 1 && pdu.nDataCount == 1 &&
                     pdu.pData == shortFrame + 10,
          "12 bytes command");
    UT_CHECK(check, pdu.nCheckByte == 'A' && pdu.nComputedCheckByte == 'A' && pdu.nParsedLength == 12 &&
                     pdu.nSuppliedLength == 12,
          "12 bytes lengths");
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_ParseTokenPassingPdu", check.result);
}

// Changes one valid PDU in one respect at a time and checks whether it is accepted and which error
// status, if any, is set for the answer.
void UNIT_TEST_ValidateTokenPassingPdu()
{
    Checker check{.quiet = true};
    ClearDeviceDatabase();
    QueueStatus untouched = QUEUE_STATUS_UNKNOWN;
    // Without a PDU the status must stay as the caller set it.
    UT_CHECK(check, ValidateTokenPassingPdu(nullptr, &untouched) == 0 && untouched == QUEUE_STATUS_UNKNOWN, "no PDU");

    // The valid starting point: polling address, command 0, equal lengths and equal check bytes.
    const TokenPassingPdu polling = MakeParsedPdu(0, 1, 0, 10, 170, 170, 2);
    CheckValidate(check, polling, 1, QUEUE_STATUS_UNKNOWN, __LINE__);
    TokenPassingPdu p = polling;
    // Both command fields change together, as the parser would deliver them for a number up to
    // 255.
    p.nCommand = p.nCommandByte = 12;
    CheckValidate(check, p, 0, QUEUE_STATUS_POLLING_WITH_NON_CMD0, __LINE__);
    p.nCommand = p.nCommandByte = 14;  // a polling address allows command 0 only
    CheckValidate(check, p, 0, QUEUE_STATUS_POLLING_WITH_NON_CMD0, __LINE__);
    p = polling;
    // 187 against the supplied 170 is a damaged frame, which is refused with a status of its own.
    p.nComputedCheckByte = 187;
    CheckValidate(check, p, 0, QUEUE_STATUS_PDU_CHECK_BYTE_FAIL, __LINE__);
    p = polling;
    p.nSuppliedLength = 9;  // the frame did not end where its byte count says: no answer
    CheckValidate(check, p, 0, QUEUE_STATUS_UNKNOWN, __LINE__);
    // Another valid one, with master address 0 and the smallest length, to show that neither is a
    // ground for refusal.
    CheckValidate(check, MakeParsedPdu(0, 0, 0, 5, 18, 18, 2), 1, QUEUE_STATUS_UNKNOWN, __LINE__);

    // A unique address is answered only when it is the gateway's (slave id 254).
    const TokenPassingPdu unique = MakeParsedPdu(1, 0, 12, 10, 170, 170, 2);
    CheckValidate(check, unique, 0, QUEUE_STATUS_UNKNOWN, __LINE__);
    // Slave id 1 is refused as silently as 2. The changes that follow must not turn the silence
    // into an error status.
    p = MakeParsedPdu(1, 0, 12, 10, 170, 170, 1);
    CheckValidate(check, p, 0, QUEUE_STATUS_UNKNOWN, __LINE__);
    p.nCommand = p.nCommandByte = 14;
    CheckValidate(check, p, 0, QUEUE_STATUS_UNKNOWN, __LINE__);
    p.nSuppliedLength = 9;
    CheckValidate(check, p, 0, QUEUE_STATUS_UNKNOWN, __LINE__);
    // The check bytes differ here too, but no check byte error is set as in the polling case: a
    // frame for somebody else gets no answer at all.
    p = MakeParsedPdu(1, 0, 12, 10, 170, 171, 1);
    CheckValidate(check, p, 0, QUEUE_STATUS_UNKNOWN, __LINE__);
    // The same silence for a PDU of the full length of 267 with another unique id.
    p = MakeParsedPdu(1, 1, 87, 267, 135, 135, 1);
    std::memcpy(p.abUniqueId, "01234", sizeof p.abUniqueId);
    CheckValidate(check, p, 0, QUEUE_STATUS_UNKNOWN, __LINE__);
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_ValidateTokenPassingPdu", check.result);
}

// Covers a PDU that wraps nothing, then one and two levels of command 77. Unwrapping changes the
// PDU in place, so it ends up describing the innermost command and its target.
void UNIT_TEST_GetEmbeddedTokenPassingPdu()
{
    Checker check{.quiet = true};
    ClearDeviceDatabase();
    // Unwrapping needs an operational target found by its address.
    WriteAddressedDevice(0, kAddress12345, 29, 1);
    WriteAddressedDevice(2, kAddress6789, 97, 1);

    UT_CHECK(check, GetEmbeddedTokenPassingPdu(nullptr, nullptr, nullptr) == 0, "no PDU");

    const uint8_t data[13] = {'d', 'a', 't', 'a'};
    // The command is not 77, so the call has to succeed and leave the PDU alone. The fields get
    // unusual values so that an unwanted change would show.
    TokenPassingPdu pdu = MakeParsedPdu(1, 1, 2381, 27, 234, 234, 32);
    pdu.nPhysicalLayerType = 1;
    pdu.nFrameType = 1;
    pdu.nExpansionBytes = 3;
    std::memcpy(pdu.abAddress, "87654", 5);
    std::memcpy(pdu.abUniqueId, "87654", 5);
    std::memcpy(pdu.abExpansion, "432", 3);
    // 15 counts the two bytes of the extended command 2381 as well as the 13 data bytes.
    pdu.nByteCount = 15;
    pdu.nDataCount = 13;
    pdu.pData = data;
    const TokenPassingPdu before = pdu;
    UT_CHECK(check, GetEmbeddedTokenPassingPdu(&pdu, nullptr, nullptr) == 1 &&
                     std::memcmp(&pdu, &before, sizeof pdu) == 0,
          "not command 77");

    // One level: card 1, channel 1, 5 preambles, then command 1256 to "12345".
    const uint8_t oneLevel[] = {0x82, 'G', 'W', '0', '0', '1', 77, 20,
                                1,    1,   5,   0x82, '1', '2', '3', '4', '5', 31, 9, 0x04, 0xE8,
                                'x',  'C', '-', '1',  '2', '5', '6', 0x00};
    // The outer byte count of 20 is 3 bytes for card, channel and preambles, 1 delimiter, 5
    // address bytes, command, byte count and 9 counted bytes. Inside there is no check byte. The
    // closing 0x00 need not match, since the parser reports both check bytes without judging them.
    if (ParseTokenPassingPdu(oneLevel, sizeof oneLevel, &pdu, nullptr) == 1) {
        // Slave id 29 belongs to the record with address "12345", so the target was found by the
        // inner address and not by the outer one.
        UT_CHECK(check, GetEmbeddedTokenPassingPdu(&pdu, nullptr, nullptr) == 1 && pdu.nSlaveId == 29 &&
                         pdu.nCommand == 1256 && pdu.nIoCard == 1 && pdu.nChannel == 1 && pdu.nDataCount == 7,
              "one level");
    } else {
        UT_CHECK(check, false, "one level parse");
    }
    // Two levels: card 3, channel 2 to "12345", which wraps command 11 to 0x80 "6789".
    const uint8_t twoLevels[] = {0x82, 'G', 'W', '0', '0', '1', 77, 23,
                                 3,    2,   5,   0x81, '1', '2', '3', '4', '5', 77, 12,
                                 0,    0,   5,   0x82, 0x80, '6', '7', '8', '9', 11, 1, '!', 0x00};
    // The inner frame's 12 bytes hold the second wrapping: 3 for card, channel and preambles, 1
    // delimiter, 5 address bytes, command 11, byte count 1 and '!'. With the 11 bytes in front
    // they make the outer 23.
    if (ParseTokenPassingPdu(twoLevels, sizeof twoLevels, &pdu, nullptr) == 1) {
        // Slave id 97 is the innermost target; stopping after one level would leave 29 and command
        // 77. The data byte is read only once the count is known to be 1.
        UT_CHECK(check, GetEmbeddedTokenPassingPdu(&pdu, nullptr, nullptr) == 1 && pdu.nSlaveId == 97 &&
                         pdu.nCommand == 11 && pdu.nDataCount == 1 && pdu.pData[0] == '!',
              "two levels");
    } else {
        UT_CHECK(check, false, "two levels parse");
    }
    ClearDeviceDatabase();
    RecordUnitTest("UNIT_TEST_GetEmbeddedTokenPassingPdu", check.result);
}

// Fills the table to its limit, then follows three entries through creation, state changes,
// attached answers and removal.
void UNIT_TEST_HartIpDelayedResponses()
{
    Checker check{.quiet = true};
    // The pool holds three buffers, one for each key below. If either part cannot be set up, the
    // test records a failure and stops.
    if (InitDelayedResponses() != 0 || PoolMgrCreateWiHartResponsePool(3) != 0) {
        RecordUnitTest("UNIT_TEST_HartIpDelayedResponses", 0);
        return;
    }
    uint8_t ids[kDelayedResponseCapacity][kUniqueAddressSize] = {};
    for (int i = 0; i < kDelayedResponseCapacity; ++i) {
        ids[i][0] = 'D';
        // The index in the last two bytes makes each id different, so every request gets an entry
        // of its own.
        PutU16BE(&ids[i][3], static_cast<uint16_t>(i));
        // The command counts down while the id counts up: entry 1 has command 65534. Removal below
        // has to build the same pairs.
        UT_CHECK(check, CreateDelayedResponse(ids[i], static_cast<uint16_t>(65535 - i), 2) == DR_CREATED, "fill");
    }
    // The table is full, so a new key must be refused rather than push out an entry.
    UT_CHECK(check, CreateDelayedResponse(kUniqueIdU1, 1, 1) == DR_TABLE_FULL, "101st");
    for (int i = 0; i < kDelayedResponseCapacity; ++i)
        UT_CHECK(check, RemoveDelayedResponse(ids[i], static_cast<uint16_t>(65535 - i), 2) == 1, "empty");

    // The second key differs from the first in the command alone and the third in the id alone, so
    // ignoring either part would make two of them collide.
    const DrKey keys[3] = {{kUniqueIdU1, 1, 1}, {kUniqueIdU1, 2, 1}, {kUniqueIdU2, 1, 1}};
    for (const DrKey& k : keys) UT_CHECK(check, CreateDelayedResponse(k.id, k.command, k.session) == DR_CREATED, "create");
    for (const DrKey& k : keys)
        UT_CHECK(check, CreateDelayedResponse(k.id, k.command, k.session) == DR_EXISTS_THIS_SESSION, "this session");
    // The same id and command from session 2 is reported as another session's entry, unlike the
    // repeat from its own session above.
    for (const DrKey& k : keys) UT_CHECK(check, CreateDelayedResponse(k.id, k.command, 2) == DR_EXISTS_OTHER_SESSION, "other");
    for (const DrKey& k : keys)
        UT_CHECK(check, GetDelayedResponseState(k.id, k.command, k.session) == DR_STATE_RUNNING, "running");
    // Three different values, all set before the first is read back, so a change that reached the
    // wrong entry would show.
    const uint32_t states[3] = {2, 3, 4};
    for (int i = 0; i < 3; ++i)
        UT_CHECK(check, SetDelayedResponseState(keys[i].id, keys[i].command, keys[i].session, states[i]) == 1, "set");
    for (int i = 0; i < 3; ++i)
        UT_CHECK(check, GetDelayedResponseState(keys[i].id, keys[i].command, keys[i].session) == states[i], "get");
    // Each part of these keys occurs in the table, but not in this combination. Changing such an
    // entry must fail, and asking for its state must give free.
    UT_CHECK(check, SetDelayedResponseState(kUniqueIdU1, 1, 2, 4) == 0, "no such session");
    UT_CHECK(check, SetDelayedResponseState(kUniqueIdU2, 2, 1, 2) == 0, "no such command");
    UT_CHECK(check, GetDelayedResponseState(kUniqueIdU1, 1, 2) == DR_STATE_FREE, "free session");
    UT_CHECK(check, GetDelayedResponseState(kUniqueIdU2, 2, 1) == DR_STATE_FREE, "free command");

    WiHartClientResponse copy{};
    // The entries exist but have no answer yet, so there is nothing to copy.
    for (const DrKey& k : keys) UT_CHECK(check, GetDelayedResponseData(k.id, k.command, k.session, &copy, 0) == 0, "none");
    for (int i = 0; i < 3; ++i) {
        void* buffer = PoolMgrReserveWiHartResponseItem();
        // Counts as a failure, and the loop goes on with the next key because there is nothing to
        // attach.
        if (buffer == nullptr) {
            UT_CHECK(check, false, "buffer");
            continue;
        }
        // A marked answer of the gateway itself, whose data the copy keeps.
        auto* answer = static_cast<WiHartClientResponse*>(buffer);
        // The mark differs per entry, 0x40, 0x41 and 0x42, so a copy from the wrong entry is
        // noticed.
        answer->Data[0] = static_cast<uint8_t>(0x40 + i);
        answer->DataLength = 1;
        // The buffer passes to the table, which clears the caller's pointer to show it. The left
        // side of && makes the call, so the pointer is looked at afterwards. The answer must not
        // be used through the old pointer from here on.
        UT_CHECK(check, AttachDelayedResponseData(keys[i].id, keys[i].command, keys[i].session, &buffer, 0) == 1 &&
                         buffer == nullptr,
              "attach");
        // Emptied so that the previous round's data cannot pass for this one's.
        copy = WiHartClientResponse{};
        UT_CHECK(check, GetDelayedResponseData(keys[i].id, keys[i].command, keys[i].session, &copy, 0) == 1 &&
                         copy.Data[0] == 0x40 + i,
              "same answer");
    }
    // Removes from the last key to the first, so the entries do not have to go in the order they
    // came.
    for (int i = 2; i >= 0; --i)
        UT_CHECK(check, RemoveDelayedResponse(keys[i].id, keys[i].command, keys[i].session) == 1, "remove");
    // A second removal finds nothing, which also shows that the refused repeats above left no
    // extra entries under these keys.
    for (int i = 2; i >= 0; --i)
        UT_CHECK(check, RemoveDelayedResponse(keys[i].id, keys[i].command, keys[i].session) == 0, "removed");
    // The table goes first, because answers attached to it are buffers of the pool.
    FreeDelayedResponses();
    PoolMgrDestroyWiHartResponsePool();
    RecordUnitTest("UNIT_TEST_HartIpDelayedResponses", check.result);
}
