// The push-button decisions, the factory reset on a directory of the test,
// and the request to the reset daemon's pipe with and without a reader.
#include "board/push_button.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/files.h"
#include "tests/tools/kvbsim/kvbsim_process.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

KvbEvent Event(uint16_t type, uint32_t edges, int32_t pushMs)
{
    return KvbEvent{.type = type, .status = {.buttonEdgeCount = edges, .p1Millivolts = 0, .p2Millivolts = 0,
                                             .temperature = 0, .mSecButtonPush = pushMs}};
}

TEST(PushButton, OnlyANewPressHeldLongerThanTenSecondsResets)
{
    // A reset needs event type 1, an edge count above the last one acted on, and a push time above
    // 10000 ms. A negative time means the button is still down, so -15000 does not count as a
    // 15-second press. The stored count moves only on a reset: the press of exactly 10000 ms
    // leaves it at 2.
    const struct {
        const char* name;
        uint32_t last;
        KvbEvent event;
        ButtonAction action;
        uint32_t lastAfter;
    } cases[] = {
        {"new press, 10001 ms", 2, Event(1, 3, 10001), ButtonAction::FactoryReset, 3},
        {"new press, exactly 10000 ms", 2, Event(1, 3, 10000), ButtonAction::Ignore, 2},
        {"still held", 2, Event(1, 3, -15000), ButtonAction::Ignore, 2},
        {"the press already acted on", 3, Event(1, 3, 15000), ButtonAction::Ignore, 3},
        {"an older count", 5, Event(1, 3, 15000), ButtonAction::Ignore, 5},
        {"first press after start", 0, Event(1, 1, 12000), ButtonAction::FactoryReset, 1},
        {"another event type", 0, Event(2, 9, 15000), ButtonAction::UnknownEvent, 0},
    };
    for (const auto& c : cases) {
        uint32_t last = c.last;
        EXPECT_EQ(DecideButtonEvent(c.event, &last), c.action) << c.name;
        EXPECT_EQ(last, c.lastAfter) << c.name;
    }
    // The first call raises last from 2 to 3, so the same event with count 3 is no longer new.
    uint32_t last = 2;
    const KvbEvent press = Event(1, 3, 15000);
    EXPECT_EQ(DecideButtonEvent(press, &last), ButtonAction::FactoryReset);
    EXPECT_EQ(DecideButtonEvent(press, &last), ButtonAction::Ignore) << "the same event twice acts once";
}

TEST(PushButton, StartCountIsTheSupervisorsOrZero)
{
    ASSERT_TRUE(testsupport::InSandbox());
    EXPECT_EQ(SeedButtonEdgeCount(), 0u) << "no supervisor";
    kvbsimtest::KvbsimProcess sim;
    ASSERT_TRUE(sim.Start());
    ASSERT_EQ(sim.Control("status 3 15000"), "OK");
    EXPECT_EQ(SeedButtonEdgeCount(), 3u);
    // The simulator still holds a count of 3, so the 0 shows that a failed status read falls back
    // to 0 and does not pass on an old value.
    ASSERT_EQ(sim.Control("reply status 5"), "OK");
    EXPECT_EQ(SeedButtonEdgeCount(), 0u);
}

TEST(PushButton, FactoryResetRemovesOnlyTheKtoEntries)
{
    ASSERT_TRUE(testsupport::InSandbox());
    const std::string dir = "/tmp/reset-test/";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "kto-config", "settings");
    WriteFile(dir + "other", "kept");
    // The marker may stand anywhere in the name, not only at its start.
    WriteFile(dir + "my-kto-file", "also settings");
    ASSERT_EQ(mkdir((dir + "kto-empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "kto-full").c_str(), 0755), 0);
    WriteFile(dir + "kto-full/inner", "x");
    // A symbolic link can be made before its target exists; the target is written next, so the
    // reset meets a link that resolves.
    ASSERT_EQ(symlink("/tmp/outside", (dir + "kto-link").c_str()), 0);
    WriteFile("/tmp/outside", "not ours");

    testing::internal::CaptureStdout();
    FactoryResetIn(dir.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_NE(access((dir + "kto-config").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "my-kto-file").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "kto-empty").c_str(), F_OK), 0);
    struct stat st{};
    // lstat looks at the link itself. access would follow it and would also fail if the target had
    // been removed and the link left behind.
    EXPECT_NE(lstat((dir + "kto-link").c_str(), &st), 0) << "the link itself goes";
    EXPECT_EQ(ReadFile("/tmp/outside"), "not ours") << "never what a link points to";
    EXPECT_EQ(ReadFile(dir + "other"), "kept");
    EXPECT_EQ(ReadFile(dir + "kto-full/inner"), "x") << "a directory with content is left alone";
    // Entries that are kept are listed too; only the "Deleting:" line tells which ones are
    // removed.
    EXPECT_NE(printed.find("Filename: other\n"), std::string::npos);
    EXPECT_NE(printed.find("Deleting: /tmp/reset-test/kto-config\n"), std::string::npos);
    EXPECT_EQ(printed.find("Deleting: /tmp/reset-test/other"), std::string::npos);
}

TEST(PushButton, FactoryResetOfAMissingDirectorySaysSo)
{
    testing::internal::CaptureStderr();
    FactoryResetIn("/tmp/no-such-dir/");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "FactoryReset Failed to open '/tmp/no-such-dir/' directory - No such file or directory\n");
}

// The tests set up kPipe but call the code with kFactoryResetPipe, so the two have to name the
// same path.
class ResetPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testsupport::InSandbox()); }
    static constexpr const char* kPipe = "/tmp/pipe_app_to_daemon";
};

TEST_F(ResetPipe, AReaderGetsExactlyTheSevenBytes)
{
    ASSERT_EQ(mkfifo(kPipe, 0600), 0);
    // O_NONBLOCK lets the read end open with no writer yet; a blocking open would wait forever in
    // this single thread.
    const int reader = open(kPipe, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(WriteFactoryResetRequest(kFactoryResetPipe), 0);
    char got[16] = {};
    // The buffer is larger than the message, so an extra byte such as a terminating zero would
    // show in the count. The string below ends at the zeros got was filled with.
    EXPECT_EQ(read(reader, got, sizeof got), 7);
    EXPECT_EQ(std::string(got), "case=13");
    close(reader);
}

TEST_F(ResetPipe, WithoutAReaderTheOpenFailsAtOnce)
{
    ASSERT_EQ(mkfifo(kPipe, 0600), 0);
    // Opening a FIFO for writing normally blocks until a reader comes. The time limit checks that
    // the call gives up instead of stalling its caller.
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteFactoryResetRequest(kFactoryResetPipe), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PushButtonHandler Pipe Open Error\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(ResetPipe, AMissingPipeIsNotCreated)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteFactoryResetRequest(kFactoryResetPipe), -1);
    testing::internal::GetCapturedStdout();
    // An open that created the path would leave a regular file here, and the request would seem to
    // have been delivered.
    EXPECT_NE(access(kPipe, F_OK), 0);
}

TEST_F(ResetPipe, APlantedFileOrLinkIsRefused)
{
    WriteFile(kPipe, "planted");
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteFactoryResetRequest(kFactoryResetPipe), -1);
    // The old content must survive, so the file may be neither truncated nor written before it is
    // refused.
    EXPECT_EQ(ReadFile(kPipe), "planted");
    ASSERT_EQ(unlink(kPipe), 0);

    // A link to a real pipe with a reader is refused too: the write would go
    // wherever the link points.
    ASSERT_EQ(mkfifo("/tmp/elsewhere", 0600), 0);
    const int reader = open("/tmp/elsewhere", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(symlink("/tmp/elsewhere", kPipe), 0);
    EXPECT_EQ(WriteFactoryResetRequest(kFactoryResetPipe), -1);
    testing::internal::GetCapturedStdout();
    char got[16];
    // With nothing written, read gives 0 when no writer has the pipe open and -1 when one has;
    // both are accepted as nothing received.
    EXPECT_LE(read(reader, got, sizeof got), 0);
    close(reader);
}

}  // namespace
