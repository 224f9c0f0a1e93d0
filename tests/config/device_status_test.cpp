#include "config/device_status.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <string>

#include "board/gpio.h"
#include "core/os.h"
#include "core/xml.h"
#include "tests/support/files.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string kErrorLine = std::string(kGpioStandInDir) + "/line8";

std::string StatusText()
{
    return testsupport::XmllintString(kCurrentConfigFile, "/*/HOMEINFO/DEVICESTATUS");
}

// Marks both outputs, so a call that does nothing shows as marks left in place.
void MarkOutputs()
{
    WriteFile(kErrorLine, "marked");
    std::string text = ReadFile(kCurrentConfigFile);
    size_t start = text.find("<DEVICESTATUS>") + 14;
    size_t end = text.find("</DEVICESTATUS>");
    WriteFile(kCurrentConfigFile, text.substr(0, start) + "marked" + text.substr(end));
}

class DeviceStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        // The first call must act even when the outputs already show "Normal".
        ASSERT_EQ(GpioSetLine(kGpioLineError, 0), 0);
        MarkOutputs();
    }
};

TEST_F(DeviceStatusTest, ActsOnlyWhenTheCodeChanges)
{
    struct Step {
        uint8_t state;
        uint32_t code;
        bool mark;             // mark both outputs before the call
        int result;
        const char* line;      // error output afterwards
        const char* text;      // DEVICESTATUS afterwards
    } steps[] = {
        {1, 0, false, 0, "0", "Normal"},  // the first call acts
        {0, 8, false, 0, "1", "Error Establishing Connection With Network Manager"},
        {0, 8, true, 0, "marked", "marked"},  // same code again: nothing
        {1, 8, true, 0, "marked", "marked"},  // only the state changed: nothing
        {1, 0, false, 0, "0", "Normal"},
        {0, 4, true, 0, "1", "marked"},  // a code without text leaves the text
        {2, 5, true, -1, "marked", "Modbus Intialization Error"},  // no such state
        {1, 15, true, 0, "0", "marked"},
        {0, 14, false, 0, "1", "A Major System Component Failed to Initialize Correctly"},
    };
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(index++);
        if (s.mark) MarkOutputs();
        EXPECT_EQ(UpdateDeviceStatus(s.state, s.code), s.result);
        EXPECT_EQ(ReadFile(kErrorLine), s.line);
        EXPECT_EQ(StatusText(), s.text);
        EXPECT_TRUE(testsupport::XmllintWellFormed(kCurrentConfigFile));
    }
}

TEST_F(DeviceStatusTest, WithoutTheLockTheCodeStillCountsAsShown)
{
    key_t key = ftok(kConfigLockFile, kSemaphoreProjectId);
    ASSERT_EQ(semctl(semget(key, 1, 0), 0, IPC_RMID), 0);
    EXPECT_EQ(UpdateDeviceStatus(0, 12), 0);
    EXPECT_EQ(ReadFile(kErrorLine), "1");
    EXPECT_EQ(StatusText(), "marked");

    // With the lock back, the same code is not tried again.
    int id = semget(key, 1, IPC_CREAT | 0600);
    ASSERT_NE(id, -1);
    ASSERT_EQ(semctl(id, 0, SETVAL, 1), 0);
    EXPECT_EQ(UpdateDeviceStatus(0, 12), 0);
    EXPECT_EQ(StatusText(), "marked");
    EXPECT_EQ(UpdateDeviceStatus(0, 13), 0);
    EXPECT_EQ(StatusText(), "One or More System Threads Failed to Start Correctly");
}

TEST(DeviceStatusTexts, CodesWithoutText)
{
    EXPECT_STREQ(GetDeviceStatusText(0), "Normal");
    EXPECT_EQ(GetDeviceStatusText(1), nullptr);
    EXPECT_EQ(GetDeviceStatusText(4), nullptr);
    EXPECT_STREQ(GetDeviceStatusText(14), "A Major System Component Failed to Initialize Correctly");
    EXPECT_EQ(GetDeviceStatusText(15), nullptr);
    EXPECT_EQ(GetDeviceStatusText(UINT32_MAX), nullptr);
}

}  // namespace
