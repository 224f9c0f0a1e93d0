#include "board/gpio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace {

using testsupport::ReadFile;

std::string LineFile(unsigned line)
{
    return std::string(kGpioStandInDir) + "/line" + std::to_string(line);
}

class GpioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        ASSERT_NE(access(kGpioChipPath, F_OK), 0) << "the stand-in is only chosen without a chip";
    }
};

TEST_F(GpioTest, DeviceLiveLineFollowsTheMode)
{
    // The order of the steps matters: modes 2 and -1 return -1 and must leave the "1" that the
    // mode 0 step before them wrote. The mapping is inverted, mode 0 giving "1" and mode 1 giving
    // "0".
    struct Step {
        int mode;
        int result;
        const char* line;
    } steps[] = {
        {0, 0, "1"}, {1, 0, "0"}, {0, 0, "1"}, {2, -1, "1"}, {-1, -1, "1"}, {1, 0, "0"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mode);
        EXPECT_EQ(fnToggleDeviceGpio(s.mode), s.result);
        EXPECT_EQ(ReadFile(LineFile(kGpioLineDeviceLive)), s.line);
    }
}

TEST_F(GpioTest, LinesAreIndependentAndValuesChecked)
{
    EXPECT_EQ(GpioSetLine(kGpioLineError, 1), 0);
    EXPECT_EQ(GpioSetLine(kGpioLineDeviceLive, 0), 0);
    EXPECT_EQ(ReadFile(LineFile(kGpioLineError)), "1");
    EXPECT_EQ(ReadFile(LineFile(kGpioLineDeviceLive)), "0");
    EXPECT_EQ(GpioSetLine(kGpioLineError, 2), -1);
    EXPECT_EQ(ReadFile(LineFile(kGpioLineError)), "1");
}

TEST_F(GpioTest, ConcurrentCallersNeverLeaveATornValue)
{
    // The file must hold a value before the reader starts, or a read of a file not yet created
    // would count as bad.
    ASSERT_EQ(GpioSetLine(kGpioLineDeviceLive, 0), 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string value = ReadFile(LineFile(kGpioLineDeviceLive));
            if (value != "0" && value != "1") ++bad;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Adding t makes neighbouring threads start on opposite values, so the writes
                // really compete.
                if (fnToggleDeviceGpio((i + t) % 2) != 0) ++failures;
            }
        });
    }
    for (std::thread& w : writers) w.join();
    // Set only after the writers are joined, so the reader keeps sampling for as long as they
    // write.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(GpioTest, StandInRefusesADirectoryThatIsNotItsOwn)
{
    ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
    ASSERT_EQ(symlink("/tmp/elsewhere", kGpioStandInDir), 0);
    EXPECT_EQ(GpioSetLine(kGpioLineError, 1), -1);
    EXPECT_NE(access("/tmp/elsewhere/line8", F_OK), 0);
}

}  // namespace
