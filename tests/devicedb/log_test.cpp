// What the database writes to the program log.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/log.h"
#include "dbfixture.h"

#if defined(__SANITIZE_ADDRESS__)
// log4c_fini leaves the rolling-file policy data it was given; that is the
// library's, not the database's.
extern "C" const char* __lsan_default_suppressions() { return "leak:liblog4c.so\n"; }
#endif

using namespace dbtest;

namespace {

// Reads the whole file again on each call. If it cannot be opened the result is an empty string,
// and the search for a line then fails.
std::string ReadLog()
{
    std::ifstream in("/usr/tolqlog/logtolq.0");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DatabaseLogTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        // The logger opens before the database and closes after it, so lines written during start
        // and shutdown still have a log to go to.
        ASSERT_EQ(fnInitLogger(), 0);
        DatabaseTest::SetUp();
    }
    void TearDown() override
    {
        DatabaseTest::TearDown();
        fnCloseLogger();
    }
};

TEST_F(DatabaseLogTest, OperatorLines)
{
    struct Case {
        const char* name;
        std::function<void()> action;
        const char* line;
    };
    // The rows run in order on one database and build on each other: the third creates record 0,
    // the fourth uses it and the fifth deletes it. That deletion also writes the line the sixth
    // row looks for, which is why its action is empty.
    const Case cases[] = {
        {"read slot out of range",
         [] {
             uint8_t out[8];
             ReadDeviceRecordByType(0, DB_RECORD_COMMAND_DATA, 172, out, sizeof out);
         },
         "**** ERROR DATABASE **** Invalid Hart Command Index passed into ReadDeviceRecordByType"},
        {"write slot out of range",
         [] {
             uint8_t in[1] = {};
             WriteDeviceRecordByType(0, DB_RECORD_COMMAND_DATA, -1, in, sizeof in);
         },
         "**** ERROR DATABASE **** Invalid Hart Command Index passed into WriteDeviceRecordByType"},
        {"slave id reserved", [] { WriteNewDeviceRecordEntry(2, Mac(2).c_str()); }, "Reserved Available Slave ID = 1"},
        {"handshake step",
         [] {
             // A percent sign in the tag would be taken as a conversion if the text were used as a
             // format string.
             WriteDeviceDefinitionText(0, 13, "100% tag");
             AdvanceHandshakingStep(0, DEVICE_INIT_CMD_74);
         },
         "(slave id: 1) has completed handshaking step 1/11 (Command 0). Next step is: Command 74"},
        {"delete", [] { ClearDeviceFromDatabaseByMacID(Mac(2).c_str()); }, "Deleting device at Index 0"},
        {"slave id freed", [] {}, "Freed Slave ID = 1"},
        {"no slave id",
         [] {
             // Takes all the ids, so the request that follows finds none free. This row has to
             // stay last.
             for (int id = 1; id <= kMaxSlaveId; ++id) ReserveSlaveId(static_cast<uint8_t>(id));
             int out = -1;
             GetNextAvailableSlaveId(&out);
         },
         "**** ERROR DATABASE **** No available Slave Id"},
    };
    for (const Case& c : cases) {
        c.action();
        EXPECT_NE(ReadLog().find(c.line), std::string::npos) << c.name;
    }
}

}  // namespace
