// kvbctl as a user runs it: command lines against the stand-in supervisor,
// their output, exit status and what the supervisor received.
#include "tools/kvbctl/kvbctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/tools/kvbsim/kvbsim_process.h"

namespace {

using kvbsimtest::LedRequest;
using std::chrono::milliseconds;

struct ToolRun {
    // Stays -1 when the pipes cannot be made, and is set to -1 when the tool is ended by a signal.
    // An exec that fails shows as 127.
    int exit = -1;
    std::string out;
    milliseconds elapsed{0};
};

// Runs kvbctl with args; stdin is input through a pipe, or /dev/null.
ToolRun Kvbctl(const std::vector<std::string>& args, const char* input = nullptr)
{
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (input != nullptr) {
            dup2(in[0], STDIN_FILENO);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
        }
        std::vector<char*> argv{const_cast<char*>(KVBCTL_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KVBCTL_BINARY, argv.data());
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the read loop below would never see end
    // of file once the tool exits.
    close(out[1]);
    close(in[0]);
    // The terminating zero is not sent. The write comes before the output is read, so input has to
    // be short enough to fit in the pipe.
    if (input != nullptr) (void)!write(in[1], input, std::char_traits<char>::length(input));
    ToolRun run;
    char chunk[512];
    // Output is drained to end of file before waitpid; waiting first could hang on a tool blocked
    // writing to a full pipe.
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) run.out.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    // Held open until the tool's output has ended, so a run with input sees its bytes but no end
    // of file after them.
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    // Only the low eight bits of an exit status survive, so a tool that returns -1 is seen here as
    // 255.
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Compared as a whole with the tool's output, so a change to the wording or spacing there has to
// be made here too.
constexpr const char* kUsage =
    "Expecting two values for ledp1 & ledp2: MC MC\n"
    "Modes:   0-solid 1-flash 2-blip\n"
    "Colours: 0-off   1-red   2-green   3-amber\n"
    "NOTE: set MC to ff to ignore changing LED\n";

class KvbctlTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testsupport::InSandbox()); }
    // Not started by the fixture: a test that needs the supervisor calls Start itself, and one
    // that needs it absent simply does not. Its destructor stops the process even when an
    // assertion ends the test early.
    kvbsimtest::KvbsimProcess sim;
};

TEST_F(KvbctlTest, CommandLinesGiveTheirTextExitStatusAndRequest)
{
    ASSERT_TRUE(sim.Start());
    // LED values are read as hex and must fit one byte: "0" is sent as 00, while "100" is refused.
    // Power values are decimal from 1 to 11, so "11" is sent as 0b, and no value means 4. The
    // supervisor's value becomes the exit status, cut to eight bits: 258 - 256 = 2.
    const struct {
        std::vector<std::string> args;
        const char* reply;  // the stand-in's answer mode
        int exit;
        std::string out;
        std::string request;  // "" when nothing reaches the supervisor
    } cases[] = {
        {{}, "reply ok", 0, "", ""},
        {{"-bogus"}, "reply ok", 0, "", ""},
        {{"-leds", "02", "ff"}, "reply ok", 0, "", LedRequest("02", "ff")},
        {{"-leds", "12", "0"}, "reply value 258", 2, "", LedRequest("12", "00")},
        {{"-leds", "02"}, "reply ok", 255, kUsage, ""},
        {{"-leds", "02", "ff", "00"}, "reply ok", 255, kUsage, ""},
        {{"-leds", "zz", "02"}, "reply ok", 255, kUsage, ""},
        {{"-leds", "100", "02"}, "reply ok", 255, kUsage, ""},
        {{"-leds", "02", "ff"}, "reply status 5", 255, "kvbNetlinkCommand(): failed function code: 5\n",
         LedRequest("02", "ff")},
        {{"-leds", "02", "ff"}, "reply length 3", 255, "kvbNetlinkCommand(): incorrect response length outlen=3\n",
         LedRequest("02", "ff")},
        {{"-leds", "02", "ff"}, "reply command", 255, "kvbNetlinkCommand(): failed return code: 1007\n",
         LedRequest("02", "ff")},
        {{"-power"}, "reply ok", 0, "Sending netlinkCmdKvbPwrCntrl(4)\n", "request 1 04 00 00 00"},
        {{"-power", "11"}, "reply ok", 0, "Sending netlinkCmdKvbPwrCntrl(11)\n", "request 1 0b 00 00 00"},
        {{"-power", "1"}, "reply value 7", 7, "Sending netlinkCmdKvbPwrCntrl(1)\n", "request 1 01 00 00 00"},
        {{"-power", "0"}, "reply ok", 255, "Expecting valid power enum (0)\n", ""},
        {{"-power", "12"}, "reply ok", 255, "Expecting valid power enum (12)\n", ""},
        {{"-power", "-3"}, "reply ok", 255, "Expecting valid power enum (-3)\n", ""},
        {{"-power", "x"}, "reply ok", 255, "Expecting valid power enum (0)\n", ""},
    };
    for (const auto& c : cases) {
        std::string line = "kvbctl";
        for (const std::string& a : c.args) line += " " + a;
        // Set anew for each case, since the answer mode would otherwise carry over from the case
        // before.
        ASSERT_EQ(sim.Control(c.reply), "OK");
        // The request log grows over the whole loop, so each case is judged by what it adds to
        // this count.
        const size_t before = sim.Requests().size();
        const ToolRun run = Kvbctl(c.args);
        EXPECT_EQ(run.exit, c.exit) << line << " with " << c.reply;
        EXPECT_EQ(run.out, c.out) << line;
        const std::vector<std::string> requests = sim.Requests();
        if (c.request.empty()) {
            EXPECT_EQ(requests.size(), before) << line;
        } else {
            // Has to be fatal, because back() on an empty list is undefined.
            ASSERT_EQ(requests.size(), before + 1) << line;
            EXPECT_EQ(requests.back(), c.request) << line;
        }
    }
}

TEST_F(KvbctlTest, WithoutTheSupervisorTheFamilyIsMissing)
{
    const ToolRun run = Kvbctl({"-leds", "02", "ff"});
    EXPECT_EQ(run.exit, 255);
    EXPECT_EQ(run.out, "kvbNetlinkCommand(): failed return code: 503\n");
}

TEST_F(KvbctlTest, StatusReadsTwicePerSecondForTheDuration)
{
    ASSERT_TRUE(sim.Start());
    // The values are edge count, button time, P1, P2 and temperature, the last four in
    // thousandths. A negative button time prints as pushed and a positive one as released; 5
    // millivolts prints as 00.005.
    ASSERT_EQ(sim.Control("status 6 -1500 24000 5 -2500"), "OK");
    const ToolRun run = Kvbctl({"-status", "2"});
    EXPECT_EQ(run.exit, 0);
    const std::string block =
        "buttonEdgeCount = 6 mSecButtonPush  = -1500 (pushed for 1.500 seconds)\n"
        "P1 / P2 Voltage = 24.000 / 00.005\n"
        "Temperature     = -2.500\n\n";
    // Two reads a second for two seconds give four blocks, and four requests at the supervisor.
    EXPECT_EQ(run.out, block + block + block + block) << "stdin at end of file does not end it";
    EXPECT_EQ(sim.Requests().size(), 4u);
    EXPECT_GE(run.elapsed, milliseconds(2000));
}

TEST_F(KvbctlTest, StatusFailuresArePrintedAndStillExitZero)
{
    ASSERT_TRUE(sim.Start());
    ASSERT_EQ(sim.Control("reply status 5"), "OK");
    const ToolRun run = Kvbctl({"-status", "2"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out, "netlink error=-1\nnetlink error=-1\nnetlink error=-1\nnetlink error=-1\n");
}

TEST_F(KvbctlTest, AKeyEndsStatusAndPoll)
{
    ASSERT_TRUE(sim.Start());
    for (const char* option : {"-status", "-poll"}) {
        // 240 is the longest duration accepted, so a run that ends within five seconds can only
        // have been ended by the key.
        const ToolRun run = Kvbctl({option, "240"}, "q");
        EXPECT_EQ(run.exit, 0) << option;
        EXPECT_EQ(run.out, "key input break\n") << option;
        EXPECT_LT(run.elapsed, milliseconds(5000)) << option;
    }
    // The key is noticed before the first status read, so neither option sends a request.
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(KvbctlTest, PollPrintsStatusEventsAndCountsOnlyIdleSeconds)
{
    ASSERT_TRUE(sim.Start());
    ASSERT_EQ(sim.Control("status 2 1500 12000 11000 31500"), "OK");
    ToolRun run;
    std::chrono::steady_clock::time_point ended;
    // The tool runs on its own thread because Kvbctl blocks until it exits, while events must be
    // sent meanwhile. run and ended are written there and may be read only after the join.
    std::thread tool([&] {
        run = Kvbctl({"-poll", "2"});
        ended = std::chrono::steady_clock::now();
    });
    // An event sent before the tool has subscribed would not reach it.
    ASSERT_TRUE(sim.WaitForSubscribers(1));
    EXPECT_EQ(sim.Control("event"), "OK 1");
    // Half a second later, inside the same one-second wait: counted as time,
    // the two seconds would end about 1.5 s after this event.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(sim.Control("event 5"), "OK 1");
    const auto lastEvent = std::chrono::steady_clock::now();
    tool.join();
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.out,
              "buttonEdgeCount = 2 mSecButtonPush  = 1500 (released...1.500 seconds)\n"
              "P1 / P2 Voltage = 12.000 / 11.000\n"
              "Temperature     = +31.500\n\n"
              "Unknown event(5)\n");
    EXPECT_GE(run.elapsed, milliseconds(2000));
    // The limit is 200 ms under two seconds because lastEvent is taken after the event was sent,
    // when the tool's idle wait may already have begun. It still excludes the 1.5 s that plain
    // elapsed time would give.
    EXPECT_GE(ended - lastEvent, milliseconds(1800)) << "two idle seconds after the last event";
    EXPECT_TRUE(sim.WaitForSubscribers(0)) << "the tool leaves the group";
}

TEST(KvbctlUnits, DurationIsTwoTo240SecondsElseThirty)
{
    // Both ends are inclusive, and a value out of range is not clamped: 241 gives 30, not 240.
    const struct {
        std::vector<const char*> args;
        int seconds;
    } cases[] = {
        {{}, 30}, {{"1"}, 30}, {{"2"}, 2}, {{"240"}, 240}, {{"241"}, 30}, {{"500"}, 30}, {{"x"}, 30}, {{"-5"}, 30},
    };
    for (const auto& c : cases) {
        std::vector<char*> args;
        // The pointers lead to string literals, so the parser must not write to its arguments.
        for (const char* a : c.args) args.push_back(const_cast<char*>(a));
        EXPECT_EQ(ParseDurationSeconds(static_cast<int>(args.size()), args.data()), c.seconds)
            << (c.args.empty() ? "none" : c.args[0]);
    }
}

TEST(KvbctlUnits, StatusBlockLines)
{
    // A button time of 0 prints neither pushed nor released and leaves a trailing space. INT_MIN
    // is the edge where negating an int overflows, so its size has to be worked out in a wider
    // type to print 2147483.648.
    const struct {
        KvbStatusBlock block;
        std::string text;
    } cases[] = {
        {{.buttonEdgeCount = 1, .p1Millivolts = 24000, .p2Millivolts = 23950, .temperature = 31500,
          .mSecButtonPush = 0},
         "buttonEdgeCount = 1 mSecButtonPush  = 0 \nP1 / P2 Voltage = 24.000 / 23.950\nTemperature     = +31.500\n\n"},
        {{.buttonEdgeCount = 0, .p1Millivolts = 0, .p2Millivolts = 0, .temperature = INT_MIN,
          .mSecButtonPush = INT_MIN},
         "buttonEdgeCount = 0 mSecButtonPush  = -2147483648 (pushed for 2147483.648 seconds)\n"
         "P1 / P2 Voltage = 00.000 / 00.000\nTemperature     = -2147483.648\n\n"},
    };
    for (const auto& c : cases) {
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        PrintKvbStatus(out, c.block);
        // text and size are only valid once the stream is flushed or closed, so this comes before
        // the comparison; the buffer then belongs to the caller, who frees it.
        fclose(out);
        EXPECT_EQ(std::string(text, size), c.text);
        free(text);
    }
}

}  // namespace
