// Shared by the Rx tests: answers written out by hand from the HART command
// definitions, delivered the way the WiHart Rx thread does (stored into the
// response slot, then parsed).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_rx_cmd.h"
#include "hartcmd/hart_tx_cmd.h"
#include "tests/devicedb/dbfixture.h"

namespace rxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& text)
{
    // Spaces are dropped before pairing, so "0a26" and "0a 26" both give 0a, 26. With an odd digit
    // count the expectation fails and the last digit is left out.
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    EXPECT_EQ(digits.size() % 2, 0u) << text;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline HartMessage Answer(uint16_t command, uint8_t code, const std::string& dataHex)
{
    Bytes data = Hex(dataHex);
    // Value initialization leaves the bytes behind the copied data zero. ByteCount holds one byte,
    // so the data must not exceed 255 bytes.
    HartMessage m{};
    m.cmd = command;
    m.ResponseCode = code;
    m.ByteCount = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), m.uHartResponseData);
    return m;
}

// Stored as the Rx thread stores it, then parsed; has-data 1 when data came.
inline void Deliver(int fileIdx, const HartMessage& m)
{
    // A command without a table row gives a negative index (-2); its answer is not stored but
    // still goes to the parser.
    int32_t slot = fnGetHartCmdIdxByHartCmdResponse(m.cmd);
    if (slot >= 0) WriteDeviceDataRecord(fileIdx, slot, m, 1);
    ParseHartRxResponse(m, fileIdx, m.ByteCount > 0 ? 1 : 0);
}

inline Bytes Slot(int fileIdx, int32_t cmdIdx)
{
    // The buffer takes the slot's full size, so the result can run past the bytes an answer
    // delivered.
    Bytes out(GetHartCmdSlotSize(cmdIdx));
    EXPECT_EQ(ReadDeviceCmdData(fileIdx, cmdIdx, out.data(), out.size()), 0);
    return out;
}

inline std::string ToHex(const Bytes& bytes, size_t from = 0, size_t n = SIZE_MAX)
{
    std::string out;
    char buf[4];
    // Comparing i - from with n avoids from + n, which could wrap with the SIZE_MAX default. Bytes
    // 0a 26 56 with from 1 and n 1 give "26".
    for (size_t i = from; i < bytes.size() && i - from < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

class RxTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        static constexpr uint8_t kAddress[5] = {0x0A, 0x26, 0x56, 0x34, 0x12};
        // The access point record is written first, so the device added next gets index 1.
        ASSERT_EQ(WriteNewDeviceRecordEntry(1, dbtest::Mac(0).c_str()), kAccessPointFileIdx);
        device = AddDevice(1, 2, kAddress);
        ASSERT_EQ(device, 1);
        SetDeviceConnectionStatus(device, 0);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void SetStep(int fileIdx, uint32_t step) { ASSERT_EQ(WriteDeviceDefinitionField(fileIdx, 1, step), 0); }
    void SetOperational(int fileIdx) { ASSERT_EQ(WriteDeviceDefinitionField(fileIdx, 0, uint32_t{1}), 0); }

    int device = -1;
};

}  // namespace rxtest
