// The answer parsers of the manager requests: a u32 element, the access
// point's MAC and the routing flag, each a table of answers the manager may
// give, broken ones included, with the output left alone on failure.
#include "wihart/manager_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "core/xml.h"

namespace {

// Preset in each output before the call. No row expects it from a successful parse, so finding it
// afterwards shows that a failed one wrote nothing.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

// Puts inner below three nested elements, so a row built with it also needs the parser to look
// deeper than the root's children.
std::string Mote(const std::string& inner) { return "<config><Motes><Mote>" + inner + "</Mote></Motes></config>"; }

class ManagerAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitXmlParser(); }
};

// First means document order: 9 followed by 8 reads as 9. The largest u32, 4294967295, still
// passes, while one more must fail and not wrap to 0.
TEST_F(ManagerAnswers, U32ElementTakesTheFirstDecimalValue)
{
    struct Row {
        std::string answer;
        int result;
        uint32_t value;
    };
    const Row rows[] = {
        {Mote("<numJoins>3</numJoins>"), 0, 3},
        {Mote("<numJoins>4294967295</numJoins>"), 0, 4294967295u},
        {Mote("<numJoins>4294967296</numJoins>"), -1, kUntouched},  // past u32
        {Mote("<numJoins>-1</numJoins>"), -1, kUntouched},
        {Mote("<numJoins>seven</numJoins>"), -1, kUntouched},
        {Mote("<numJoins/>"), 0, 0},  // an empty value reads as 0, as every configuration number does
        {Mote("<numNeighbors>5</numNeighbors>"), -1, kUntouched},  // another element
        {"<config><numJoins>9</numJoins><numJoins>8</numJoins></config>", 0, 9},
        {"<config><numJoins>9</numJoins>", -1, kUntouched},  // no document
        {"", -1, kUntouched},
    };
    for (const Row& row : rows) {
        // Set again for each row, so a value left by an earlier row cannot pass for this one's.
        uint32_t value = kUntouched;
        EXPECT_EQ(ReadU32Element(row.answer, "numJoins", &value), row.result) << row.answer;
        EXPECT_EQ(value, row.value) << row.answer;
    }
    // The answer is a good one, so only the null output can cause the failure.
    EXPECT_EQ(ReadU32Element(Mote("<numJoins>3</numJoins>"), "numJoins", nullptr), -1);
}

// The chain starts at the root and steps to the first child element each time; a MAC beside the
// chain's next element counts too. In the first row the chain is config, Motes, Mote, moteId, and
// the MAC is found next to moteId. In the second, the MAC inside Mote wins over the one directly
// under config because it lies deeper.
TEST_F(ManagerAnswers, AccessPointMacIsTheDeepestOnTheFirstChildChain)
{
    struct Row {
        std::string answer;
        int result;
        std::string mac;
    };
    const Row rows[] = {
        {Mote("<moteId>1</moteId><macAddr>00-1B-1E-F9-00-00-00-01</macAddr>"), 0, "00-1B-1E-F9-00-00-00-01"},
        {"<config><Motes><Mote><macAddr>00-1B-1E-F9-00-00-00-01</macAddr></Mote></Motes>"
         "<macAddr>00-1B-1E-F9-00-00-00-09</macAddr></config>",
         0, "00-1B-1E-F9-00-00-00-01"},
        {"<config><macAddr>00-1B-1E-F9-00-00-00-09</macAddr>"
         "<Motes><Mote><macAddr>00-1B-1E-F9-00-00-00-01</macAddr></Mote></Motes></config>",
         0, "00-1B-1E-F9-00-00-00-09"},  // the chain follows the first element, here the MAC itself
        {Mote("<macAddr>00-1B-1E-F9-00-00-00</macAddr>"), -1, "kept"},  // seven pairs
        {Mote("<macAddr>00-1B-1E-F9-00-00-00-01<x/></macAddr>"), 0, "00-1B-1E-F9-00-00-00-01"},
        {Mote("<macAddr>&lt;config&gt;</macAddr>"), -1, "kept"},
        {Mote("<moteId>1</moteId>"), -1, "kept"},
        {"<config><Motes>", -1, "kept"},
    };
    for (const Row& row : rows) {
        std::string mac = "kept";
        const int result = ParseApMoteMacAnswer(row.answer, &mac);
        EXPECT_EQ(result, row.result) << row.answer;
        if (result == 0) {
            EXPECT_EQ(mac, row.mac) << row.answer;
        }
    }
    EXPECT_EQ(ParseApMoteMacAnswer(Mote("<macAddr>00-1B-1E-F9-00-00-00-01</macAddr>"), nullptr), -1);
}

// Only the exact lower-case words count. An empty element fails here, unlike an empty numJoins,
// which reads as 0, so a missing value is not taken for disabled routing.
TEST_F(ManagerAnswers, RoutingStatusIsTrueOrFalseOnly)
{
    struct Row {
        std::string answer;
        int result;
        uint32_t enabled;
    };
    const Row rows[] = {
        {Mote("<enableRouting>true</enableRouting>"), 0, 1},
        {Mote("<enableRouting>false</enableRouting>"), 0, 0},
        {Mote("<enableRouting>TRUE</enableRouting>"), -1, kUntouched},
        {Mote("<enableRouting> true</enableRouting>"), -1, kUntouched},
        {Mote("<enableRouting/>"), -1, kUntouched},
        {Mote("<macAddr>00-1B-1E-F9-00-00-00-02</macAddr>"), -1, kUntouched},
        {"not xml", -1, kUntouched},
    };
    for (const Row& row : rows) {
        uint32_t enabled = kUntouched;
        // EXPECT lets the remaining rows run after a mismatch, and the printed answer tells which
        // row failed.
        EXPECT_EQ(ParseRoutingStatusAnswer(row.answer, &enabled), row.result) << row.answer;
        EXPECT_EQ(enabled, row.enabled) << row.answer;
    }
    EXPECT_EQ(ParseRoutingStatusAnswer(Mote("<enableRouting>true</enableRouting>"), nullptr), -1);
}

}  // namespace
