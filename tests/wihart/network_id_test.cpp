// The network ID as the pending-command table, the gateway's stored command
// 773/774 answers and the configuration file follow it: set as current by
// the start-up, made pending by an exchange, and applied by the network reset
// after the manager reported the exchange finished. The database and the
// sandbox's configuration file are real.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xml.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "hartcmd/hart_cmd_index.h"
#include "tests/wihart/lnm_test_support.h"
#include "wihart/manager_requests.h"

namespace {

using lnmtest::ConfigValue;
using lnmtest::SetConfigValue;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kExchangeCallbackId = 41;

Bytes Stored(int32_t cmdIdx)
{
    uint8_t slot[16] = {};
    EXPECT_EQ(ReadDeviceCmdData(0, cmdIdx, slot, sizeof slot), 0);
    return Bytes(slot, slot + 4);
}

class NetworkIdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitXmlParser();
        ASSERT_EQ(InitializeDatabase(), 0);
        InitPendingCommandTable();
        SetConfigValue("NETWORKID", "1229");
        SetConfigValue("NETWORKIDPEND", "0");
    }
    void TearDown() override { ShutdownDatabase(); }

    // What ExchangeNetworkId does when the manager took the exchange.
    static void StartExchange(uint16_t id)
    {
        UpdatePendingCommandStatus(kExchangeCallbackId, PENDING_NETWORK_ID, 0);
        SetNetworkIdValue(id, 1, 1);
    }
    // The manager's "sysCmdFinish" for it.
    static void FinishExchange() { UpdatePendingCommandStatus(kExchangeCallbackId, -1, 1); }

    static void ExpectAnswers(const Bytes& both)
    {
        EXPECT_EQ(Stored(HART_IDX_CMD0773_RSP), both) << "command 773";
        EXPECT_EQ(Stored(HART_IDX_CMD0774_RSP), both) << "command 774";
    }
};

TEST_F(NetworkIdTest, CurrentIdFillsBothAnswersAndLeavesTheFileAlone)
{
    SetNetworkIdValue(0x04CD, 0, 1);
    ExpectAnswers({0x04, 0xCD, 0x04, 0xCD});
    EXPECT_EQ(GetPendingCommandEntry(PENDING_NETWORK_ID).currentNetworkId, 0x04CD);
    EXPECT_EQ(ConfigValue("NETWORKIDPEND"), "0");
    EXPECT_EQ(ConfigValue("NETWORKID"), "1229");
}

TEST_F(NetworkIdTest, PendingIdComesFirstAndIsKeptInDecimal)
{
    SetNetworkIdValue(0x04CD, 0, 1);
    StartExchange(0x0BEE);
    ExpectAnswers({0x0B, 0xEE, 0x04, 0xCD});
    const PendingCommandEntry row = GetPendingCommandEntry(PENDING_NETWORK_ID);
    EXPECT_EQ(row.currentNetworkId, 0x04CD);
    EXPECT_EQ(row.pendingNetworkId, 0x0BEE);
    EXPECT_EQ(IsNetworkIdChangePending(), 1);
    EXPECT_EQ(ConfigValue("NETWORKIDPEND"), "3054");
    EXPECT_EQ(ConfigValue("NETWORKID"), "1229") << "only the reset applies it";
}

// The network reset after the exchange, by how far the exchange got and the
// configured base of NETWORKID.
struct ApplyCase {
    const char* name;
    bool started;
    bool finished;
    const char* type;      // NETWORKIDTYPE
    uint16_t current;      // in the table afterwards
    Bytes answers;         // 773 and 774 afterwards
    const char* networkId; // NETWORKID afterwards
    const char* pending;   // NETWORKIDPEND afterwards
};

TEST_F(NetworkIdTest, ResetAppliesAFinishedExchangeInTheConfiguredBase)
{
    const ApplyCase cases[] = {
        {"finished, hex", true, true, "hex", 0x0BEE, {0x0B, 0xEE, 0x0B, 0xEE}, "bee", "0"},
        {"finished, dec", true, true, "dec", 0x0BEE, {0x0B, 0xEE, 0x0B, 0xEE}, "3054", "0"},
        // In memory the new ID is current; the file and the answers wait for the manager.
        {"not finished", true, false, "dec", 0x0BEE, {0x0B, 0xEE, 0x04, 0xCD}, "1229", "3054"},
        {"no exchange", false, false, "hex", 0x04CD, {0x04, 0xCD, 0x04, 0xCD}, "1229", "0"},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        InitPendingCommandTable();
        SetConfigValue("NETWORKID", "1229");
        SetConfigValue("NETWORKIDPEND", "0");
        SetConfigValue("NETWORKIDTYPE", c.type);
        SetNetworkIdValue(0x04CD, 0, 1);
        if (c.started) StartExchange(0x0BEE);
        if (c.finished) FinishExchange();

        ApplyPendingNetworkId();

        const PendingCommandEntry row = GetPendingCommandEntry(PENDING_NETWORK_ID);
        EXPECT_EQ(row.currentNetworkId, c.current);
        EXPECT_EQ(row.pendingNetworkId, 0);
        ExpectAnswers(c.answers);
        EXPECT_EQ(ConfigValue("NETWORKID"), c.networkId);
        EXPECT_EQ(ConfigValue("NETWORKIDPEND"), c.pending);
    }
}

}  // namespace
