/*
 * Runs the gateway configuration code against XML files on disk: reading into a record, writing
 * single values, upgrading after an installation, and reading credentials and MAC addresses. A
 * test usually takes a fixture text, changes it with the regex helpers, writes it over the live
 * file, calls the code, then checks the record or queries the file by XPath. Besides the files,
 * tests share the module record behind the accessors, the registered identity writers and a System
 * V semaphore that serializes access to the configuration. Lock tests fork a second process that
 * holds that semaphore, so waiting is exercised between real processes.
 */
#include "config/gateway_config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "tests/support/files.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
using testsupport::XmllintCount;
using testsupport::XmllintString;

// Reads the fixture from the source tree, not the live file under test, so each case in a loop
// starts from the same text whatever the previous case wrote.
std::string Fixture(const char* name)
{
    return ReadFile(testsupport::SourceFile(std::string("tests/fixtures/sandbox/") + name));
}

// The text without the element key (one line of the formatted fixture).
std::string WithoutKey(const std::string& text, const std::string& key)
{
    // The match begins at the preceding newline and indentation, so no blank line stays behind.
    // Because [^\n]* cannot cross a line end, an element spread over several lines is not matched;
    // WithoutBlock handles those.
    return std::regex_replace(text, std::regex("\\n *<" + key + ">[^\\n]*</" + key + ">"), "");
}

std::string WithoutBlock(const std::string& text, const std::string& key)
{
    // [\s\S] is used because a dot does not match a newline in this regex grammar. The lazy *?
    // ends at the first closing tag; a greedy one would run on to the last closing tag of that
    // name and take everything between.
    return std::regex_replace(text, std::regex("\\n *<" + key + ">[\\s\\S]*?</" + key + ">"), "");
}

std::string WithValue(const std::string& text, const std::string& key, const std::string& value)
{
    // Replaces every element of that exact name that has no child elements; the closing > keeps
    // ADMINNAME from matching ADMINNAMENEW. The value goes in as raw XML, and as a regex format
    // string in which $ is special, so callers pass text without markup or dollar signs.
    return std::regex_replace(text, std::regex("<" + key + ">[^<]*</" + key + ">"),
                              "<" + key + ">" + value + "</" + key + ">");
}

std::string Current(const std::string& xpath)
{
    return XmllintString(kCurrentConfigFile, xpath);
}

int ConfigSemaphoreId()
{
    // With flags 0, semget only looks the semaphore up and never creates it, so the answer is -1
    // once it has been removed. The key comes from the lock file and the project id, so both must
    // match what the locking code uses.
    return semget(ftok(kConfigLockFile, kSemaphoreProjectId), 1, 0);
}

// Another process of the web interface holding the configuration-file lock
// until Release.
class LockHolder {
public:
    // Forks a child that takes the lock, reports one byte and then blocks on its pipe. The parent
    // waits for that byte, so when the constructor returns after a fork, the lock attempt is over
    // and locked() tells its outcome.
    LockHolder()
    {
        // Both pipes must exist before the fork, so that the child inherits their ends. If either
        // fails, pid_ stays -1 and locked_ false, and Release then has nothing to do.
        if (pipe(toChild_) != 0 || pipe(fromChild_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            int id = kNoSemaphoreId;
            char c = LockSemaphoreFile(kConfigLockFile, kSemaphoreProjectId, &id) == 0 ? 'L' : 'F';
            (void)!write(fromChild_[1], &c, 1);
            (void)!read(toChild_[0], &c, 1);
            // Reached once the parent writes its byte; the child that took the lock also gives it
            // back.
            UnlockSemaphoreFile(&id);
            // _exit skips atexit handlers and the flushing of stdio buffers copied by the fork,
            // which would otherwise print the parent's pending test output a second time.
            _exit(0);
        }
        char c = 0;
        locked_ = read(fromChild_[0], &c, 1) == 1 && c == 'L';
    }
    // Frees the lock even when a failed ASSERT leaves the test early, so the child does not keep
    // later users of the semaphore waiting.
    ~LockHolder() { Release(); }
    bool locked() const { return locked_; }
    void Release()
    {
        // Covers a failed pipe or fork as well as an earlier Release, which makes the destructor
        // harmless after an explicit call.
        if (pid_ <= 0) return;
        char c = 'R';
        (void)!write(toChild_[1], &c, 1);
        // Waiting for the child to exit means its unlock has already run when Release returns; it
        // also reaps the process.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int toChild_[2] = {-1, -1};
    int fromChild_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool locked_ = false;
};

// Waits until some thread or process blocks on the configuration semaphore.
bool WaitForLockWaiter()
{
    // The steady clock is unaffected by changes to the system time. Ten seconds bound the wait, so
    // a writer that never blocks gives false instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // GETNCNT is the number of waiters for the semaphore value to rise, so a positive count
        // shows that somebody is really blocked, which a fixed sleep could not prove. A missing
        // semaphore gives -1 and the loop goes on to the deadline.
        if (semctl(ConfigSemaphoreId(), 0, GETNCNT) > 0) return true;
        std::this_thread::yield();
    }
    return false;
}

// Gives each test its own initialized record, which keeps most tests away from the module-wide
// one. SetUp stops the test outside the sandbox, because the tests overwrite and delete files at
// the configured paths.
class GatewayConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::InSandbox());
        InitGatewayConfigMemory(&record_);
    }

    GatewayConfiguration record_{};
};

// ---- reading ------------------------------------------------------------------

TEST_F(GatewayConfigTest, ReadsTheSandboxConfiguration)
{
    // Mode 0 is the full read that fills the record and sets bRead; OtherModesOnlyCheckTheFile
    // shows mode 1 leaving it alone.
    ASSERT_EQ(ReadGatewayConfiguration(0, &record_), 0);
    EXPECT_EQ(record_.bRead, 1u);
    EXPECT_EQ(record_.nModbusPort, 502);
    EXPECT_STREQ(record_.sNetworkId, "1229");
    EXPECT_STREQ(record_.sNetworkIdType, "dec");
    EXPECT_STREQ(record_.sPendingNetworkId, "0");
    EXPECT_STREQ(record_.sJoinKey, "5EC0A11A5EC0A22B5EC0A33C5EC0A44D");
    EXPECT_STREQ(record_.sMoteMacAddress, "00-17-0D-00-00-38-00-01");
    EXPECT_STREQ(record_.sChannelBlacklist, "16");
    EXPECT_EQ(record_.nAdvertising, kAdvertisingOn);
    EXPECT_EQ(record_.nAdvertisingTime, 10u);
    EXPECT_EQ(record_.nStaleDataTimerMinutes, 2);
    const HartIpPortConfig expected[] = {{20004, 1, 1}, {20004, 0, 1}, {5094, 0, 1}, {5094, 1, 1}};
    for (int i = 0; i < kNumHartIpPorts; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(record_.hartIpPorts[i].nPort, expected[i].nPort);
        EXPECT_EQ(record_.hartIpPorts[i].bTcp, expected[i].bTcp);
        EXPECT_EQ(record_.hartIpPorts[i].bEnabled, expected[i].bEnabled);
    }
}

// Each case changes one key. ADVERTISING is case-sensitive: ON gives 0, OFF gives 1 and any other
// spelling tried here, On, gives 2. An advertising time of 600 is stored as 0, not clipped.
// Profile 256 wraps to 0 in a byte, a network id keeps five characters, and the newline after 502
// makes the port 0.
TEST_F(GatewayConfigTest, FieldConversions)
{
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        // A plain function pointer suffices, since the lambdas capture nothing and look only at
        // the record passed in. Where a part of the join key is too long, the record still holds
        // 32 characters: 16 from JOINKEY1 plus 8 each from the next two, so the fourth part drops
        // out.
        void (*check)(const GatewayConfiguration&);
    } cases[] = {
        {"ON", "ADVERTISING", "ON", [](const GatewayConfiguration& r) { EXPECT_EQ(r.nAdvertising, 0u); }},
        {"OFF", "ADVERTISING", "OFF", [](const GatewayConfiguration& r) { EXPECT_EQ(r.nAdvertising, 1u); }},
        {"On", "ADVERTISING", "On", [](const GatewayConfiguration& r) { EXPECT_EQ(r.nAdvertising, 2u); }},
        {"time 600", "ADVERTISINGTIME", "600", [](const GatewayConfiguration& r) { EXPECT_EQ(r.nAdvertisingTime, 0u); }},
        {"long join key part", "JOINKEY1", "0123456789ABCDEF",
         [](const GatewayConfiguration& r) { EXPECT_STREQ(r.sJoinKey, "0123456789ABCDEF5EC0A22B5EC0A33C"); }},
        {"long network id", "NETWORKID", "1234567",
         [](const GatewayConfiguration& r) { EXPECT_STREQ(r.sNetworkId, "12345"); }},
        {"profile as a byte", "GATEWAYPROFILE", "256",
         [](const GatewayConfiguration& r) { EXPECT_EQ(r.nGatewayProfile, 0u); }},
        {"port with newline", "MODBUSPORT", "502\n", [](const GatewayConfiguration& r) { EXPECT_EQ(r.nModbusPort, 0); }},
    };
    const std::string base = Fixture("currentConfiguration.xml");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kCurrentConfigFile, WithValue(base, c.key, c.value));
        // Clears what the previous case read; otherwise a field the reader failed to set could
        // still show an earlier value.
        InitGatewayConfigMemory(&record_);
        ASSERT_EQ(ReadGatewayConfiguration(0, &record_), 0);
        c.check(record_);
    }
}

TEST_F(GatewayConfigTest, PortFlagsFollowTypeAndEnabled)
{
    std::string text = Fixture("currentConfiguration.xml");
    // The whole block is replaced here, because WithValue matches only elements without children.
    // ENABLED 2 and TYPE 7 are outside the known values and both flags become 0. Port 70000 does
    // not fit 16 bits and must read as 0, not as the truncated 4464.
    text = std::regex_replace(text, std::regex("<HARTIPPORT1>[\\s\\S]*?</HARTIPPORT1>"),
                              "<HARTIPPORT1><ENABLED>2</ENABLED><TYPE>7</TYPE><PORT>70000</PORT></HARTIPPORT1>");
    // Without its block, the fourth port must come out as port 0 and disabled, and the read as a
    // whole still succeeds.
    WriteFile(kCurrentConfigFile, WithoutBlock(text, "HARTIPPORT4"));
    ASSERT_EQ(ReadGatewayConfiguration(0, &record_), 0);
    EXPECT_EQ(record_.hartIpPorts[0].bEnabled, 0);
    EXPECT_EQ(record_.hartIpPorts[0].bTcp, 0);
    EXPECT_EQ(record_.hartIpPorts[0].nPort, 0);
    EXPECT_EQ(record_.hartIpPorts[3].nPort, 0);
    EXPECT_EQ(record_.hartIpPorts[3].bEnabled, 0);
}

TEST_F(GatewayConfigTest, AccessorsReadTheModuleRecord)
{
    // These checks count on a time-out that has not yet been computed in this process: it belongs
    // to the module, not to the fixture, so SetUp does not reset it.
    EXPECT_EQ(GetStaleDataTimerMs(), kDefaultStaleDataTimeoutMs);
    EXPECT_EQ(GetDnmWatchdogEnabled(), 1u);
    // Nothing read yet: the default time-out stays.
    ComputeStaleDataTimer();
    EXPECT_EQ(GetStaleDataTimerMs(), kDefaultStaleDataTimeoutMs);

    std::string text = Fixture("currentConfiguration.xml");
    text = WithValue(WithValue(WithValue(text, "STALEDATATIMERHH", "1"), "STALEDATATIMERMM", "2"), "STALEDATATIMERSS", "3");
    WriteFile(kCurrentConfigFile, WithValue(WithValue(text, "DNMWATCHDOG", "0"), "POLLADDRESS", "7"));
    // The accessors take no record argument and look at this module record, so the read has to go
    // into it; reading into record_ would leave them unchanged.
    GatewayConfiguration* module = GetGatewayConfigurationRecord();
    ASSERT_EQ(InitGatewayConfigMemory(module), 0);
    ASSERT_EQ(ReadGatewayConfiguration(0, module), 0);
    ComputeStaleDataTimer();
    // 1 hour, 2 minutes and 3 seconds are 3600 + 120 + 3 = 3723 seconds, held in milliseconds.
    EXPECT_EQ(GetStaleDataTimerMs(), 3723000u);
    EXPECT_EQ(GetDnmWatchdogEnabled(), 0u);
    EXPECT_EQ(GetModbusPort(), 502);
    EXPECT_EQ(GetPollAddress(), 7);
    EXPECT_EQ(GetNumberOfHartIpPorts(), 4);
    ASSERT_NE(GetHartIpPortConfig(3), nullptr);
    EXPECT_EQ(GetHartIpPortConfig(3)->nPort, 5094);
    // Valid indexes are 0 to 3. The first one past the end and a negative one both give null, so
    // callers must check before use.
    EXPECT_EQ(GetHartIpPortConfig(4), nullptr);
    EXPECT_EQ(GetHartIpPortConfig(-1), nullptr);
    GatewayConfiguration copy{};
    EXPECT_EQ(CopyGatewayConfiguration(&copy), 0);
    // Compares every byte of the structure, padding included, so a copy made field by field could
    // fail here.
    EXPECT_EQ(memcmp(&copy, module, sizeof copy), 0);
    EXPECT_EQ(CopyGatewayConfiguration(nullptr), -1);
}

// These live at namespace scope because the writers registered below are lambdas without captures,
// which cannot reach the test's local variables.
std::vector<uint8_t> m_message;
std::vector<uint8_t> m_longTag;

TEST_F(GatewayConfigTest, HandsMessageAndLongTagToTheGatewayIdentity)
{
    // The read hands over the message as 24 packed bytes (32 characters of 6 bits) and the long
    // tag as 32 plain bytes, both with bump 0.
    RegisterGatewayIdentityWriters(
        [](const uint8_t* data, int bump) {
            EXPECT_EQ(bump, 0);
            m_message.assign(data, data + 24);
            return 0;
        },
        [](const uint8_t* data, int bump) {
            EXPECT_EQ(bump, 0);
            m_longTag.assign(data, data + 32);
            return 0;
        });
    // The 23-character message is filled with 9 blanks to 32. A message of 0 stands for none and
    // becomes all blanks. The 36-character one loses its last four characters.
    struct Case {
        const char* message;
        const char* expected;  // 32 characters as unpacked
    } cases[] = {
        {"SANDBOX GATEWAY MESSAGE", "SANDBOX GATEWAY MESSAGE         "},
        {"0", "                                "},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        WriteFile(kCurrentConfigFile, WithValue(Fixture("currentConfiguration.xml"), "MESSAGE", c.message));
        // Emptied so that a read which does not call the writer fails the size check instead of
        // passing on the previous case's bytes.
        m_message.clear();
        ASSERT_EQ(ReadGatewayConfiguration(0, &record_), 0);
        ASSERT_EQ(m_message.size(), 24u);
        // One byte more than the 32 unpacked characters and zero-filled, because UnpackAscii adds
        // no terminator.
        char text[33] = {};
        UnpackAscii(m_message.data(), m_message.size(), text, 32);
        EXPECT_STREQ(text, c.expected);
    }
    // Unlike the message, the long tag is filled up with zero bytes: 15 characters and then 17
    // zeros.
    std::vector<uint8_t> tag(32, 0);
    memcpy(tag.data(), "SANDBOX GATEWAY", 15);
    EXPECT_EQ(m_longTag, tag);
    // The registration outlasts the test, and later reads would otherwise still call these
    // lambdas.
    RegisterGatewayIdentityWriters(nullptr, nullptr);
}

TEST_F(GatewayConfigTest, FallsBackToTheDefaultFile)
{
    // The open tags make the current file malformed. The read still returns 0, so a caller cannot
    // tell from the result that the values come from the default file.
    WriteFile(kCurrentConfigFile, "<GATEWAYCONFIGURATION><NETWORK>");
    ASSERT_EQ(ReadGatewayConfiguration(0, &record_), 0);
    EXPECT_STREQ(record_.sNetworkId, "1000");
    EXPECT_STREQ(record_.sJoinKey, "DEFA0001DEFA0002DEFA0003DEFA0004");
}

TEST_F(GatewayConfigTest, NoFileMeansNoRecord)
{
    // Both the current file and the fallback have to be unusable before the read fails; bRead then
    // stays 0, which is how later code can tell that the record holds nothing.
    WriteFile(kCurrentConfigFile, "");
    WriteFile(kDefaultConfigFile, "not xml");
    EXPECT_EQ(ReadGatewayConfiguration(0, &record_), -1);
    EXPECT_EQ(record_.bRead, 0u);
}

TEST_F(GatewayConfigTest, WithoutTheLockNothingIsReadAndThatIsAFailure)
{
    // Removing the semaphore makes locking fail at once instead of waiting. Read and locked write
    // must then both refuse, and the file keeps its 1229.
    ASSERT_EQ(semctl(ConfigSemaphoreId(), 0, IPC_RMID), 0);
    GatewayConfiguration* module = GetGatewayConfigurationRecord();
    InitGatewayConfigMemory(module);
    EXPECT_EQ(ReadGatewayConfiguration(0, module), -1);
    EXPECT_EQ(module->bRead, 0u);
    ComputeStaleDataTimer();
    EXPECT_EQ(GetStaleDataTimerMs(), kDefaultStaleDataTimeoutMs);
    EXPECT_EQ(WriteConfigurationValue(kCurrentConfigFile, "NETWORKID", "7", 1), -1);
    EXPECT_EQ(Current("//NETWORKID"), "1229");
}

TEST_F(GatewayConfigTest, OtherModesOnlyCheckTheFile)
{
    EXPECT_EQ(ReadGatewayConfiguration(1, &record_), 0);
    EXPECT_EQ(record_.bRead, 0u);
    EXPECT_STREQ(record_.sNetworkId, "");
}

// The pending id is read as decimal and stored in the notation of NETWORKIDTYPE: 291 becomes 123
// as hex (256 + 32 + 3) and stays 291 as dec. Once applied, the pending element goes back to 0 in
// the file, so the next start does not apply it again. A pending 0 means there is nothing to
// apply.
TEST_F(GatewayConfigTest, PendingNetworkIdIsAppliedAtStartUp)
{
    struct Case {
        const char* type;
        const char* pending;
        const char* networkId;     // afterwards, in the record and the file
        const char* pendingAfter;  // in the file
    } cases[] = {
        {"hex", "291", "123", "0"},
        {"dec", "291", "291", "0"},
        {"hex", "99999", "1869f", "0"},
        {"hex", "12ab", "1229", "12ab"},  // not a number: left for a look
        {"hex", "0", "1229", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.pending);
        std::string text = WithValue(Fixture("currentConfiguration.xml"), "NETWORKIDTYPE", c.type);
        WriteFile(kCurrentConfigFile, WithValue(text, "NETWORKIDPEND", c.pending));
        InitGatewayConfigMemory(&record_);
        ASSERT_EQ(ReadGatewayConfiguration(0, &record_), 0);
        EXPECT_STREQ(record_.sNetworkId, c.networkId);
        EXPECT_EQ(Current("//NETWORK/NETWORKID"), c.networkId);
        EXPECT_EQ(Current("//NETWORK/NETWORKIDPEND"), c.pendingAfter);
        EXPECT_TRUE(testsupport::XmllintWellFormed(kCurrentConfigFile));
    }
}

// ---- writing ------------------------------------------------------------------

TEST_F(GatewayConfigTest, WrittenValuesRoundTripExactly)
{
    // Markup characters must be escaped on writing. The second value would close its element and
    // add another ADMINNAME if written raw; &lt; must come back as those four characters, not as a
    // single <.
    const char* values[] = {"a&b<c>\"d'", "sandbox-pw</ADMINPASSWORD><ADMINNAME>x", "&lt;", "", "R&D 100%"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        ASSERT_EQ(WriteConfigurationValue(kCurrentConfigFile, "ADMINPASSWORD", value, 1), 0);
        EXPECT_TRUE(testsupport::XmllintWellFormed(kCurrentConfigFile));
        EXPECT_EQ(Current("/*/USER/ADMINPASSWORD"), value);
        EXPECT_EQ(Current("/*/USER/ADMINNAME"), "admin");
        // A count of four children shows that no value turned into an extra element and that none
        // was lost.
        EXPECT_EQ(XmllintCount(kCurrentConfigFile, "/*/USER/*"), 4);
    }
}

TEST_F(GatewayConfigTest, WriteSetsEveryElementOfTheKeyAndCopiesFirst)
{
    std::string text = Fixture("currentConfiguration.xml");
    // Adds a second LONGTAG, so the write has two elements to set; both must end up with the new
    // value.
    text = std::regex_replace(text, std::regex("</HOMEINFO>"), "  <LONGTAG>second</LONGTAG>\n  </HOMEINFO>");
    WriteFile(kCurrentConfigFile, text);
    ASSERT_EQ(WriteConfigurationValue(kCurrentConfigFile, "LONGTAG", "NEW TAG", 1), 0);
    // The copy holds the text from before the write, so it is taken first and can serve to get the
    // old state back.
    EXPECT_EQ(ReadFile(kConfigCopyFile), text);
    EXPECT_EQ(XmllintCount(kCurrentConfigFile, "//LONGTAG[.='NEW TAG']"), 2);

    // The copy is always of the current file, whatever file is written.
    std::string before = ReadFile(kCurrentConfigFile);
    ASSERT_EQ(WriteConfigurationValue(kDefaultConfigFile, "LONGTAG", "DEFAULT TAG", 1), 0);
    EXPECT_EQ(ReadFile(kConfigCopyFile), before);
    EXPECT_EQ(XmllintString(kDefaultConfigFile, "//LONGTAG"), "DEFAULT TAG");
}

TEST_F(GatewayConfigTest, AbsentKeyLeavesTheFileAsItWas)
{
    std::string before = ReadFile(kCurrentConfigFile);
    // An absent key counts as success and nothing is added, so a result of 0 does not prove that a
    // value was stored.
    EXPECT_EQ(WriteConfigurationValue(kCurrentConfigFile, "NOSUCHKEY", "x", 1), 0);
    EXPECT_EQ(ReadFile(kCurrentConfigFile), before);
}

TEST_F(GatewayConfigTest, KeysThatAreNotPlainNamesAreRefused)
{
    std::string before = ReadFile(kCurrentConfigFile);
    // A key must be a bare element name. Refused are the empty text, a path, a wildcard, lower
    // case, a blank, a name of 23 letters and XPath operators, any of which could select something
    // else or nothing at all.
    for (const char* key : {"", "NETWORK/NETWORKID", "*", "networkid", "A KEY", "ABCDEFGHIJKLMNOPQRSTUVW", "X]|//*"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(WriteConfigurationValue(kCurrentConfigFile, key, "x", 1), -1);
    }
    EXPECT_EQ(WriteConfigurationValue(kCurrentConfigFile, "NETWORKID", nullptr, 1), -1);
    EXPECT_EQ(ReadFile(kCurrentConfigFile), before);
}

TEST_F(GatewayConfigTest, WriteGivesTheFileToTheWebInterfaceAndClosesItToOthers)
{
    const passwd* web = getpwnam("www-data");
    ASSERT_NE(web, nullptr);
    // Opens the file to others first, so that the later 0660 proves the write itself removed that
    // read permission. Changing the owner to www-data needs a privileged process.
    ASSERT_EQ(chmod(kCurrentConfigFile, 0664), 0);
    struct stat before{};
    ASSERT_EQ(stat(kCurrentConfigFile, &before), 0);
    ASSERT_EQ(WriteConfigurationValue(kCurrentConfigFile, "NETWORKID", "77", 1), 0);
    struct stat after{};
    ASSERT_EQ(stat(kCurrentConfigFile, &after), 0);
    // The mask keeps the permission bits with set-id and sticky, and drops the file type that
    // st_mode also carries.
    EXPECT_EQ(after.st_mode & 07777, 0660u);
    EXPECT_EQ(after.st_uid, web->pw_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    struct stat copy{};
    ASSERT_EQ(stat(kConfigCopyFile, &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0660u);
    EXPECT_EQ(copy.st_uid, web->pw_uid);
    EXPECT_EQ(Current("//NETWORKID"), "77");
}

TEST_F(GatewayConfigTest, WriteWaitsForTheLockOfAnotherProcess)
{
    // The lock has to be taken before the writer thread starts; the other way round, the write
    // could finish without ever waiting.
    LockHolder holder;
    ASSERT_TRUE(holder.locked());
    // Starts at 1, which is neither the success nor the failure result, so an unchanged 1 shows
    // that the call has not returned.
    std::atomic<int> result{1};
    std::thread writer([&] { result = WriteConfigurationValue(kCurrentConfigFile, "NETWORKID", "4321", 1); });
    // Only once a waiter is seen do the next two checks mean something: the writer is then blocked
    // on the semaphore, not merely not yet scheduled.
    ASSERT_TRUE(WaitForLockWaiter());
    EXPECT_EQ(Current("//NETWORKID"), "1229");
    EXPECT_EQ(result, 1);
    holder.Release();
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Current("//NETWORKID"), "4321");
}

TEST_F(GatewayConfigTest, LockZeroIsForACallerThatHoldsIt)
{
    LockHolder holder;  // stands for the caller's own hold
    ASSERT_TRUE(holder.locked());
    // With lock 0 the call does not touch the semaphore. Passing 1 here would wait for the holder,
    // and a caller that already holds the lock would wait for itself.
    EXPECT_EQ(WriteConfigurationValue(kCurrentConfigFile, "NETWORKID", "55", 0), 0);
    EXPECT_EQ(Current("//NETWORKID"), "55");
}

// ---- upgrade --------------------------------------------------------------------

TEST_F(GatewayConfigTest, UpgradeAddsMissingKeysAndTakesTheDefaultVersions)
{
    std::string current = Fixture("currentConfiguration.xml");
    // Removes keys that an older file may lack. Each must come back in its own section with its
    // default value.
    for (const char* key : {"DNMWATCHDOG", "NETWORKIDPEND", "BLACKLISTPEND", "ADMINNAMENEW", "ADMINPASSWORDNEW"})
        current = WithoutKey(current, key);
    current = WithoutBlock(WithoutBlock(current, "HARTIPPORT3"), "HARTIPPORT4");
    current = WithValue(WithValue(current, "FIRMWAREVERSION", "0.9 (old)"), "HARDWAREVERSION", "0");
    // A value that differs from the default, to show that the upgrade replaces the two versions
    // but keeps a setting that is already there.
    current = WithValue(current, "MODBUSPORT", "1502");
    WriteFile(kCurrentConfigFile, current);
    // The default file lacks this key too, so the 1 expected later cannot have been copied from
    // it, and both files must gain the element.
    std::string defaults = WithoutKey(Fixture("defaultConfiguration.xml"), "DNMWATCHDOG");
    defaults = WithValue(defaults, "FIRMWAREVERSION", "1.02 (2.4)");
    WriteFile(kDefaultConfigFile, defaults);

    UpgradeConfigurationFiles();

    ASSERT_TRUE(testsupport::XmllintWellFormed(kCurrentConfigFile));
    ASSERT_TRUE(testsupport::XmllintWellFormed(kDefaultConfigFile));
    struct Expect {
        const char* xpath;
        const char* value;
    } expected[] = {
        {"/*/CONFIGURATION/DNMWATCHDOG", "1"},
        {"/*/NETWORK/NETWORKIDPEND", "0"},
        {"/*/NETWORK/BLACKLISTPEND", ""},
        {"/*/USER/ADMINNAMENEW", "None"},
        {"/*/USER/ADMINPASSWORDNEW", "None"},
        {"/*/GENERALDEVICEINFO/FIRMWAREVERSION", "1.02 (2.4)"},
        {"/*/GENERALDEVICEINFO/HARDWAREVERSION", "1"},
        {"/*/PROTOCOLCONF/MODBUSPORT", "1502"},
        {"/*/PROTOCOLCONF/HARTIPPORT3/ENABLED", "1"},
        {"/*/PROTOCOLCONF/HARTIPPORT3/TYPE", "1"},
        {"/*/PROTOCOLCONF/HARTIPPORT3/PORT", "5094"},
        {"/*/PROTOCOLCONF/HARTIPPORT4/ENABLED", "1"},
        {"/*/PROTOCOLCONF/HARTIPPORT4/TYPE", "0"},
        {"/*/PROTOCOLCONF/HARTIPPORT4/PORT", "5094"},
        {"/*/USER/ADMINPASSWORD", "sandbox-admin-pw"},
    };
    for (const Expect& e : expected) EXPECT_EQ(Current(e.xpath), e.value) << e.xpath;
    // An absent element and an empty one both give an empty string in XPath, so only the count
    // proves that BLACKLISTPEND was added, and added once.
    EXPECT_EQ(XmllintCount(kCurrentConfigFile, "//BLACKLISTPEND"), 1);
    EXPECT_EQ(XmllintString(kDefaultConfigFile, "/*/CONFIGURATION/DNMWATCHDOG"), "1");
    EXPECT_EQ(XmllintCount(kDefaultConfigFile, "//DNMWATCHDOG"), 1);

    // The next read finds no pending network ID and the added ports.
    ASSERT_EQ(ReadGatewayConfiguration(0, &record_), 0);
    EXPECT_STREQ(record_.sPendingNetworkId, "0");
    EXPECT_STREQ(record_.sNetworkId, "1229");
    // TYPE 1 reads as bTcp 0 and TYPE 0 as bTcp 1, so the two added ports serve the same number
    // 5094 over different transports.
    EXPECT_EQ(record_.hartIpPorts[2].bTcp, 0);
    EXPECT_EQ(record_.hartIpPorts[3].bTcp, 1);

    // A second upgrade finds nothing to do and leaves the file alone.
    std::string upgraded = ReadFile(kCurrentConfigFile);
    // The upgrade must be repeatable: byte equality shows that no element is added twice.
    UpgradeConfigurationFiles();
    EXPECT_EQ(ReadFile(kCurrentConfigFile), upgraded);
}

TEST_F(GatewayConfigTest, UpgradeCarriesOverThePreviousInstallationsCredentials)
{
    // The old file's name and password become the active pair, while the pair that was active
    // moves to the two NEW elements. The old file is then deleted, so the exchange happens once.
    std::string old = WithValue(WithValue(Fixture("currentConfiguration.xml"), "ADMINNAME", "olduser"),
                                "ADMINPASSWORD", "sandbox-old-pw");
    WriteFile(kConfigOldFile, old);
    UpgradeConfigurationFiles();
    EXPECT_EQ(Current("/*/USER/ADMINNAME"), "olduser");
    EXPECT_EQ(Current("/*/USER/ADMINPASSWORD"), "sandbox-old-pw");
    EXPECT_EQ(Current("/*/USER/ADMINNAMENEW"), "admin");
    EXPECT_EQ(Current("/*/USER/ADMINPASSWORDNEW"), "sandbox-admin-pw");
    EXPECT_NE(access(kConfigOldFile, F_OK), 0);

    char user[kCredentialSize];
    char password[kCredentialSize];
    // The first argument 1 selects the NEW pair and 0 the active one; the second picks the file: 0
    // current, 1 default, 2 old.
    ASSERT_EQ(GetLoginCredentialsFromXmlConfigFile(1, 0, user, password, 1), 0);
    EXPECT_STREQ(user, "admin");
    EXPECT_STREQ(password, "sandbox-admin-pw");
}

TEST_F(GatewayConfigTest, UpgradeWithTheSameOldCredentialsOnlyRemovesTheOldFile)
{
    WriteFile(kConfigOldFile, Fixture("currentConfiguration.xml"));
    UpgradeConfigurationFiles();
    EXPECT_EQ(Current("/*/USER/ADMINNAME"), "admin");
    // With equal credentials there is nothing to exchange, so the NEW element keeps its None.
    EXPECT_EQ(Current("/*/USER/ADMINNAMENEW"), "None");
    EXPECT_NE(access(kConfigOldFile, F_OK), 0);
}

TEST_F(GatewayConfigTest, CredentialsReader)
{
    char user[kCredentialSize] = "keep";
    char password[kCredentialSize] = "keep";
    EXPECT_EQ(GetLoginCredentialsFromXmlConfigFile(0, 1, user, password, 1), 0);
    EXPECT_STREQ(password, "sandbox-default-pw");
    EXPECT_EQ(GetLoginCredentialsFromXmlConfigFile(0, 2, user, password, 1), -1);  // no old file
    EXPECT_EQ(GetLoginCredentialsFromXmlConfigFile(2, 0, user, password, 1), -1);
    EXPECT_EQ(GetLoginCredentialsFromXmlConfigFile(0, 0, nullptr, password, 1), -1);
    // With one element missing the call fails, and the password buffer must keep its earlier
    // content.
    WriteFile(kCurrentConfigFile, WithoutKey(Fixture("currentConfiguration.xml"), "ADMINPASSWORD"));
    strcpy(password, "keep");
    EXPECT_EQ(GetLoginCredentialsFromXmlConfigFile(0, 0, user, password, 1), -1);
    EXPECT_STREQ(password, "keep");
}

// ---- secrets ---------------------------------------------------------------------

// log4c keeps its appender settings after log4c_fini; that is the
// library's, not a leak of ours.
int InitLoggerForTest()
{
#if defined(__SANITIZE_ADDRESS__)
    // Leak checking is suspended only until this function returns, so leaks from the rest of the
    // test are still reported.
    __lsan::ScopedDisabler libraryAllocations;
#endif
    return fnInitLogger();
}

TEST_F(GatewayConfigTest, SecretsNeverReachTheLogOrDebugOutput)
{
    ASSERT_EQ(InitLoggerForTest(), 0);
    // The log-file section is left out for now, so the debug lines reach standard output, where
    // the check on olduser finds them.
    for (int section = 0; section < kNumDebugSections; ++section) {
        if (section != kDebugSectionLogFile) SetDebugSection(section, 0);
    }
    WriteFile(kConfigOldFile, WithValue(WithValue(Fixture("currentConfiguration.xml"), "ADMINNAME", "olduser"),
                                        "ADMINPASSWORD", "sandbox-old-pw"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    UpgradeConfigurationFiles();
    ReadGatewayConfiguration(0, &record_);
    WriteConfigurationValue(kCurrentConfigFile, "ADMINPASSWORDNEW", "sandbox-new-pw", 1);
    char user[kCredentialSize];
    char password[kCredentialSize];
    GetLoginCredentialsFromXmlConfigFile(1, 0, user, password, 1);
    // Parsers may quote the text around an error, so this malformed file carries a password right
    // where parsing breaks.
    WriteFile(kCurrentConfigFile, "<broken><ADMINPASSWORD>sandbox-admin-pw</ADMIN");
    ReadGatewayConfiguration(0, &record_);
    // Route the debug lines into the log as well.
    SetDebugSection(kDebugSectionLogFile, 0);
    GetLoginCredentialsFromXmlConfigFile(0, 1, user, password, 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Closed before the file is read, so that lines still buffered by the logger are included in
    // the search.
    fnCloseLogger();
    std::string log = ReadFile("/usr/tolqlog/logtolq.0");
    // Guards the checks below: if no trace had been written, the search for secrets would pass
    // without testing anything.
    EXPECT_NE(out.find("olduser"), std::string::npos) << "the debug trace ran";
    for (const char* secret : {"sandbox-admin-pw", "sandbox-old-pw", "sandbox-new-pw", "sandbox-default-pw", "5EC0A11A",
                               "DEFA0001"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// ---- LAN MAC ---------------------------------------------------------------------

TEST_F(GatewayConfigTest, LanMacAddressBytes)
{
    // Only the last three of six bytes are returned, with hex digits of either case. The fifth
    // text has the right length of 17 but no colons between the pairs, so a length check alone
    // would accept it.
    struct Case {
        const char* text;
        int result;
        uint8_t bytes[3];
    } cases[] = {
        {"00:11:22:33:44:55", 0, {0x33, 0x44, 0x55}},
        {"00:11:22:AB:cd:EF", 0, {0xAB, 0xCD, 0xEF}},
        {"00:11:22:33:44", -1, {}},
        {"00:11:22:33:44:5G", -1, {}},
        {"001122334455-----", -1, {}},
        {"", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(kCurrentConfigFile, WithValue(Fixture("currentConfiguration.xml"), "LANMACADDRESS", c.text));
        uint8_t out[3] = {0xEE, 0xEE, 0xEE};
        EXPECT_EQ(GetLanMacAddressBytes(out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(memcmp(out, c.bytes, 3), 0);
        }
    }
}

TEST_F(GatewayConfigTest, EthMacAddressFile)
{
    char buffer[25] = {};
    // A missing file and an empty one both give 0, so the caller cannot tell them apart; 1 means a
    // line was read.
    unlink(kEth0MacAddressFile);
    EXPECT_EQ(ReadEthMacAddressFile(1, buffer, sizeof buffer), 0);
    WriteFile(kEth0MacAddressFile, "");
    EXPECT_EQ(ReadEthMacAddressFile(1, buffer, sizeof buffer), 0);
    WriteFile(kEth0MacAddressFile, "aa:bb:cc:dd:ee:ff\nsecond\n");
    EXPECT_EQ(ReadEthMacAddressFile(1, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "aa:bb:cc:dd:ee:ff");
    // A line of 40 characters is cut to 24, which leaves the last of the 25 bytes for the
    // terminator.
    WriteFile(kEth1MacAddressFile, std::string(40, 'x'));
    EXPECT_EQ(ReadEthMacAddressFile(2, buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer), std::string(24, 'x'));
}

TEST_F(GatewayConfigTest, UpdateHartIpPortField)
{
    // The last argument names the field: 20 is the type, 21 enabled and 22 the port. Type 0 sets
    // bTcp to 1, while a port of 9 leaves nPort at 0.
    UpdateHartIpPortField("HARTIPPORT2", "4000", &record_, 22);
    UpdateHartIpPortField("HARTIPPORT2", "0", &record_, 20);
    UpdateHartIpPortField("HARTIPPORT2", "1", &record_, 21);
    UpdateHartIpPortField("HARTIPPORT3", "9", &record_, 22);
    EXPECT_EQ(record_.hartIpPorts[1].nPort, 4000);
    EXPECT_EQ(record_.hartIpPorts[1].bTcp, 1);
    EXPECT_EQ(record_.hartIpPorts[1].bEnabled, 1);
    EXPECT_EQ(record_.hartIpPorts[2].nPort, 0);
}

}  // namespace
