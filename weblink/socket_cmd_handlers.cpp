// The handlers behind the socket command table. Each checks the number and
// the words of its values first and changes nothing when they are wrong.
#include <atomic>
#include <cctype>
#include <cstring>

#include "config/gateway_config.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_cmd_index.h"
#include "weblink/device_file.h"
#include "weblink/socket_cmd.h"
#include "weblink/socket_cmd_detail.h"
#include "wihart/lnm_client.h"
#include "wihart/lnm_link.h"
#include "wihart/manager_requests.h"
#include "wihart/manager_users.h"
#include "wihart/network_setup.h"

namespace {

// Passed with each manager call in these handlers, so the calls go out under the socket command
// client's id.
constexpr int kClient = XMLRPC_CLIENT_SOCKET_CMD;
constexpr uint32_t kMaxPollingAddress = 63;
constexpr uint32_t kMaxNetworkId = 65535;
constexpr int kPollingAddressField = 23;
constexpr size_t kJoinKeyLength = 32;
constexpr size_t kJoinKeyPart = 8;
constexpr int kMaxAclMacs = kDatabaseCapacity;

// Raised by ProcessDeviceFastPipeCommand, which then polls it until ClearFastPipePendingFlag
// stores 0. It is atomic so that the clear may come from another thread while the handler sleeps.
std::atomic<int> m_fastPipePending{0};
// Set just before the schedule file is processed, so it tells that processing was started, not
// that it succeeded.
bool m_scheduleRan = false;
// When set, this replaces the external refresh program in RunRefresh; null selects the program.
int (*m_refresh)() = nullptr;

bool Is(const char* value, const char* word) { return std::strcmp(value, word) == 0; }

// The clock of the migration limit. The timing settings may supply their own function, otherwise
// the monotonic clock is read, which changes of the wall clock do not move.
uint64_t Now()
{
    const SocketCmdTiming& t = GetSocketCmdTiming();
    return t.nowMs != nullptr ? t.nowMs() : GetMonotonicMs();
}

int RunRefresh()
{
    if (m_refresh != nullptr) return m_refresh();
    const char* const argv[] = {kWbmRefreshProgram, kWbmRefreshArgument, nullptr};
    return OsRunCommand(argv);
}

// Configuration keys written while the caller holds the configuration-file lock.
void WriteLockedValue(const char* key, const char* value) { WriteConfigurationValue(kCurrentConfigFile, key, value, 0); }

// ---- Network-ID and join-key migration ---------------------------------------------

struct Migration {
    uint16_t networkId = 0;
    // Holds at most five digits (65535) and the terminator.
    char networkIdText[8] = {};
    char newKey[kJoinKeyLength + 1] = {};
    char currentKey[kJoinKeyLength + 1] = {};
    // Filled by the network-ID exchange and again by each join-key exchange. Only one request is
    // outstanding at a time, so the wait steps can poll this single id.
    uint32_t callbackId = 0;
    // The access point and every device put on the ACL in the set-up.
    char aclMacs[kMaxAclMacs + 1][kMacTextSize] = {};
    // Counts the entries in use, the access point at index 0 included, so 0 means that nothing is
    // to be deleted from the ACL.
    int numAclMacs = 0;
    // The connected devices whose keys are exchanged, after the access point in aclMacs.
    int nextDevice = 0;
    // Stays -1 until ResetNetworkStep succeeds, so a migration that ends early or times out
    // reports failure without setting anything.
    int result = -1;
};

using State = NetworkMigrationState;

// A status call that fails counts as not finished. The wait steps then poll again on the next
// pass, bounded by the time limit of the migration loop.
bool IsFinished(uint32_t callbackId)
{
    uint32_t finished = 0;
    return GetPendingCommandStatus(callbackId, &finished) == 0 && finished == 1;
}

void ClearKey(char* key) { std::memset(key, 0, kJoinKeyLength + 1); }

// A failed request goes straight to Done and not to Revert, because the ACL and the security mode
// have not been touched at this point.
State ExchangeNetworkIdStep(Migration& m)
{
    return ExchangeNetworkId(m.networkId, &m.callbackId, kClient) == 0 ? State::WaitNetworkId : State::Done;
}

// Polls once per pass by returning its own state until the manager reports the exchange finished.
// The configuration gets the new ID only then, both keys under one hold of the file lock.
State WaitNetworkIdStep(Migration& m)
{
    if (!IsFinished(m.callbackId)) return State::WaitNetworkId;
    SemaphoreFileLock lock(kConfigLockFile);
    if (lock.locked()) {
        WriteLockedValue("NETWORKID", m.networkIdText);
        WriteLockedValue("NETWORKIDTYPE", "dec");
    }
    return State::SetupAcl;
}

// Puts the access point and the devices on the ACL with the key now in use, then collects the MACs
// for the key exchange. A key that can't be read ends in Done, since nothing was changed yet;
// failures after that go to Revert, which needs that key.
State SetupAclStep(Migration& m)
{
    if (GetJoinKeyFromXmlConfig(m.currentKey) != 0) return State::Done;
    char ap[kApMacSize] = {};
    CopyApMoteMac(ap);
    // Recorded before the calls that can fail, so that RevertStep has the access point's entry to
    // delete.
    OsStrlcpy(m.aclMacs[0], kMacTextSize, ap);
    m.numAclMacs = 1;
    if (ap[0] == '\0' || SetNetworkSecurityMode(1, kClient) != 0 ||
        AddSingleDeviceToGatewayACL(ap, m.currentKey, kClient) != 0 || AddDevicesToGatewayACL(m.currentKey, kClient) != 0)
        return State::Revert;
    int count = 0;
    if (GetAllNonSubDeviceMacAddresses(m.aclMacs + 1, kMaxAclMacs, &count) != 0) return State::Revert;
    // With 3 devices, aclMacs[1] to aclMacs[3] are filled, numAclMacs is 4 and nextDevice runs
    // from 1 to 3. With none, the key exchange is skipped and the common key follows at once.
    m.numAclMacs = 1 + count;
    m.nextDevice = 1;
    return count > 0 ? State::ExchangeJoinKey : State::SetCommonKey;
}

// A failed call returns the same state without moving nextDevice, so the same device is tried
// again on the next pass until the migration's time limit ends the loop.
State ExchangeJoinKeyStep(Migration& m)
{
    const char* mac = m.aclMacs[m.nextDevice];
    if (ExchangeMoteJoinKey(mac, m.newKey, &m.callbackId, kClient) == 0) return State::WaitJoinKey;
    DebugLog(kDebugSectionSocketMigration, "ERROR - ExchangeMoteJoinKey call failed for device MAC %s", mac);
    return State::ExchangeJoinKey;
}

// The next device's turn comes only after the manager has finished the current one, which keeps
// callbackId valid for the request being polled.
State WaitJoinKeyStep(Migration& m)
{
    if (!IsFinished(m.callbackId)) return State::WaitJoinKey;
    ++m.nextDevice;
    return m.nextDevice < m.numAclMacs ? State::ExchangeJoinKey : State::SetCommonKey;
}

void DeleteAclEntries(const Migration& m)
{
    // The count parameter is eight bits wide. Without the cap the cast would wrap, and 256 entries
    // would be passed as 0.
    if (m.numAclMacs > 0) DeleteDevicesFromACL(m.aclMacs, static_cast<uint8_t>(m.numAclMacs > 255 ? 255 : m.numAclMacs), kClient);
}

// Undoes the set-up: the ACL entries go, and the old common key is set again once security mode 0
// is accepted. The result stays -1, so the command still reports failure.
State RevertStep(Migration& m)
{
    DeleteAclEntries(m);
    if (SetNetworkSecurityMode(0, kClient) == 0) SetCommonJoinKey(m.currentKey, kClient);
    return State::Done;
}

// If either call fails the whole step runs again on the next pass, the security mode included.
// There is no way back to Revert from here, because by now the devices have been given the new
// key.
State SetCommonKeyStep(Migration& m)
{
    if (SetNetworkSecurityMode(0, kClient) != 0 || SetCommonJoinKey(m.newKey, kClient) != 0) return State::SetCommonKey;
    SemaphoreFileLock lock(kConfigLockFile);
    if (lock.locked()) {
        static constexpr const char* kKeys[] = {"JOINKEY1", "JOINKEY2", "JOINKEY3", "JOINKEY4"};
        for (size_t i = 0; i < 4; ++i) {
            char part[kJoinKeyPart + 1] = {};
            // The 32 digits are stored as four keys of 8: i = 1 copies digits 8 to 15 into
            // JOINKEY2. The ninth byte of part stays zero and ends the string.
            std::memcpy(part, m.newKey + i * kJoinKeyPart, kJoinKeyPart);
            StringToUpper(part, kJoinKeyPart);
            WriteLockedValue(kKeys[i], part);
            std::memset(part, 0, sizeof part);
        }
    }
    return State::ResetNetwork;
}

// The ACL entries served only the exchange and are deleted before the network restarts. This is
// the one place where the migration's result becomes 0.
State ResetNetworkStep(Migration& m)
{
    DeleteAclEntries(m);
    if (ResetNetwork(kClient, 1) == 0) {
        m.result = 0;
        DebugLog(kDebugSectionSocketMigration, "Process completed successfully");
    }
    return State::Done;
}

// Runs one step and returns the state for the next pass. Waiting and retrying are both expressed
// by a step returning its own state, so the caller's loop alone handles the pauses and the time
// limit.
State RunMigrationStep(State state, Migration& m)
{
    switch (state) {
    case State::ExchangeNetworkId: return ExchangeNetworkIdStep(m);
    case State::WaitNetworkId: return WaitNetworkIdStep(m);
    case State::SetupAcl: return SetupAclStep(m);
    case State::ExchangeJoinKey: return ExchangeJoinKeyStep(m);
    case State::WaitJoinKey: return WaitJoinKeyStep(m);
    case State::Revert: return RevertStep(m);
    case State::SetCommonKey: return SetCommonKeyStep(m);
    case State::ResetNetwork: return ResetNetworkStep(m);
    case State::Done: return State::Done;
    }
    return State::Done;
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------

int ParseDecimalValue(const char* text, uint32_t max, uint32_t* value)
{
    // On failure *value is left untouched, so callers must check the result before using it.
    if (text == nullptr || value == nullptr || text[0] == '\0') return -1;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Signs and blanks are refused along with letters; leading zeros pass, so "007" gives 7.
        if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so v can't overflow however long the text is. With max 65535,
        // "70000" reaches 7000 after four digits and is refused at the fifth.
        if (v > max) return -1;
    }
    *value = static_cast<uint32_t>(v);
    return 0;
}

void ClearFastPipePendingFlag() { m_fastPipePending.store(0); }
int IsFastPipeUpdatePending() { return m_fastPipePending.load(); }
int DidIoScheduleUploadRun() { return m_scheduleRan ? 1 : 0; }
// Must run before the handlers of a request, or DidIoScheduleUploadRun would still answer for the
// previous one.
void BeginSocketCmdRequest() { m_scheduleRan = false; }
void SetSocketCmdRefreshCommand(int (*run)()) { m_refresh = run; }

// ---- Modbus mapping and IO schedule ------------------------------------------------------

int ProcessMappingUploadCommand(SocketCmdValues values, int count)
{
    if (count != 1 || !Is(values[0], "Manual")) return -1;
    // The work is done through a function pointer in the pending links; while none is registered
    // the command fails with -1.
    const auto load = GetSocketCmdPendingLinks().processNewModbusXmlMappingFile;
    return load != nullptr ? load(2) : -1;
}

int ProcessMappingSwitchCommand(SocketCmdValues values, int count)
{
    if (count != 1) return -1;
    // The comparison is exact, case included. Any other word gives -1 and is refused before the
    // mapping is touched.
    const int manual = Is(values[0], "Manual") ? 1 : Is(values[0], "Default") ? 0 : -1;
    if (manual < 0) return -1;
    const auto set = GetSocketCmdPendingLinks().setModbusMapping;
    return set != nullptr ? set(manual) : -1;
}

int ProcessIoScheduleUploadCommand(SocketCmdValues values, int count)
{
    DebugLog(kDebugSectionSocketParse, "Entering ProcessIoScheduleUploadCommand");
    if (count != 1 || !Is(values[0], "new")) return -1;
    const auto process = GetSocketCmdPendingLinks().processNewIoScheduleFile;
    if (process == nullptr) return -1;
    DebugLog(kDebugSectionSocketParse, "Calling ProcessNewIoScheduleFile");
    // Set before the call, so the flag also reads 1 when processing fails.
    m_scheduleRan = true;
    return process();
}

int ProcessIoScheduleExportCommand(SocketCmdValues, int count)
{
    // One or two values are accepted, and their content is not looked at.
    if (count < 1 || count > 2) return -1;
    const auto create = GetSocketCmdPendingLinks().createIoScheduleFile;
    return create != nullptr ? create() : -1;
}

// Checks only the number of values; 0 tells the caller that the request is well formed.
int ProcessConfigFileExportCommand(SocketCmdValues, int count) { return count >= 1 && count <= 2 ? 0 : -1; }

// ---- Network ---------------------------------------------------------------------------------

int ProcessNetIdAndJoinKeyCommand(SocketCmdValues values, int count)
{
    if (count != 2) return -1;
    DebugLog(kDebugSectionSocketMigration, "Processing new Network Id and JoinKey Request");
    uint32_t id = 0;
    // The manager gets the number and the configuration its canonical text;
    // the key goes into manager documents, so it must be hex digits only.
    if (ParseDecimalValue(values[0], kMaxNetworkId, &id) != 0 || id == 0 || std::strlen(values[1]) != kJoinKeyLength ||
        IsJoinKeyText(values[1]) != 1) {
        DebugLog(kDebugSectionSocketMigration, "Network ID or join key refused");
        return -1;
    }
    Migration m;
    m.networkId = static_cast<uint16_t>(id);
    // Written from the parsed number, so "00123" is stored as "123".
    OsSnprintf(m.networkIdText, sizeof m.networkIdText, "%u", id);
    std::memcpy(m.newKey, values[1], kJoinKeyLength);
    const SocketCmdTiming& timing = GetSocketCmdTiming();
    const uint64_t start = Now();
    State state = State::ExchangeNetworkId;
    // Done is reached after success and after failure alike; m.result tells them apart.
    while (state != State::Done) {
        // The limit is tested only between steps, so a manager call already under way is not cut
        // short and the total may run past it. On a timeout the loop is left in whatever state it
        // was, without running RevertStep.
        if (Now() - start > timing.migrationLimitMs) {
            fnLog(2, "ERROR - Timeout occured processing network migration\n");
            DebugLog(kDebugSectionSocketMigration, "ERROR - Timeout occured in processing state %d", static_cast<int>(state));
            fnLog(2, "ALARM: Network migration timed out in state %d; the network may be half migrated\n",
                  static_cast<int>(state));
            break;
        }
        state = RunMigrationStep(state, m);
        SleepMs(timing.migrationPassMs);
    }
    ClearKey(m.newKey);
    ClearKey(m.currentKey);
    return m.result;
}

int ProcessResetNetworkCommand(SocketCmdValues, int count)
{
    if (count < 1 || count > 2) return -1;
    return ResetNetwork(kClient, 1);
}

int ProcessNetworkMgrWatchdogCommand(SocketCmdValues values, int count)
{
    if (count != 1) return -1;
    const int on = Is(values[0], "true") ? 1 : Is(values[0], "false") ? 0 : -1;
    if (on < 0) return -1;
    SetDnmWatchdogFlag(on);
    return 0;
}

// ---- Devices and the gateway -------------------------------------------------------------

int ProcessToggleDebuggingCommand(SocketCmdValues values, int count)
{
    if (count != 2) return -1;
    uint32_t section = 0;
    // SetDebugSection takes 0 to enable and 1 to disable. It reports success as 1, which the
    // return below turns into this table's 0.
    const int action = Is(values[1], "Enable") ? 0 : Is(values[1], "Disable") ? 1 : -1;
    // Sections count from 0, so the highest number accepted is one less than kNumDebugSections.
    if (ParseDecimalValue(values[0], kNumDebugSections - 1, &section) != 0 || action < 0) return -1;
    DebugLog(kDebugSectionSocketMigration, "Toggle debugging section %u", section);
    return SetDebugSection(static_cast<int>(section), action) == 1 ? 0 : -1;
}

int ProcessDeviceFastPipeCommand(SocketCmdValues values, int count)
{
    if (count != 2) return -1;
    DebugLog(kDebugSectionFastPipe, "Processing Device Fast Pipe Request");
    DebugLog(kDebugSectionFastPipe, "Device MAC = %s  Status = %s", values[0], values[1]);
    const int status = Is(values[1], "Enable") ? 2 : Is(values[1], "Disable") ? 0 : -1;
    if (status < 0 || IsManagerMacText(values[0]) != 1) return -1;
    const SocketCmdTiming& timing = GetSocketCmdTiming();
    // Raised before the request goes out. Raised afterwards, it could overwrite a clear that came
    // during the call, and the loop would then wait out all its polls.
    m_fastPipePending.store(1);
    const int rc = RequestUpdateToDeviceFastPipeStatus(values[0], status, kClient);
    if (rc == 0) {
        // Waits at most fastPipePolls times fastPipePollMs; 10 polls of 500 ms, for example, would
        // give about 5 seconds. If the flag is still up after that, the refresh is skipped but the
        // request's own result is returned.
        for (uint32_t i = 0; i < timing.fastPipePolls && m_fastPipePending.load() == 1; ++i) SleepMs(timing.fastPipePollMs);
        if (m_fastPipePending.load() == 0) {
            SleepMs(timing.fastPipeSettleMs);
            RunRefresh();
        }
    }
    // Lowers the flag after a failed request or a timeout too, so IsFastPipeUpdatePending does not
    // go on reporting an update nobody waits for.
    m_fastPipePending.store(0);
    return rc;
}

// The address is kept in three places: the access point's definition, its stored command 7
// response and the configuration. The first and last must succeed for the command to return 0,
// while the stored response is updated only if it can be read.
int ProcessGatewayPollingAddressChange(SocketCmdValues values, int count)
{
    if (count != 1) return -1;
    DebugLog(kDebugSectionPollAddress, "START of ProcessGatewayPollingAddressChange");
    uint32_t address = 0;
    if (ParseDecimalValue(values[0], kMaxPollingAddress, &address) != 0) return -1;
    DebugLog(kDebugSectionPollAddress, "New polling address = %u", address);
    const uint8_t byte = static_cast<uint8_t>(address);
    if (WriteDeviceDefinitionField(kAccessPointFileIdx, kPollingAddressField, byte) != 0) return -1;
    uint8_t cmd7[256] = {};
    const size_t slot = GetHartCmdSlotSize(HART_IDX_CMD0007_RSP);
    // The slot size is checked against the buffer because slot bytes are written back from it.
    // Only byte 0 changes; the rest goes back as it was read.
    if (slot >= 1 && slot <= sizeof cmd7 &&
        ReadDeviceCmdData(kAccessPointFileIdx, HART_IDX_CMD0007_RSP, cmd7, sizeof cmd7) == 0) {
        cmd7[0] = byte;
        WriteDeviceRecordByType(kAccessPointFileIdx, DB_RECORD_COMMAND_DATA, HART_IDX_CMD0007_RSP, cmd7, slot);
    }
    // Enough for two digits and the terminator, since the address is at most 63.
    char text[4];
    OsSnprintf(text, sizeof text, "%u", address);
    if (WriteConfigurationValue(kCurrentConfigFile, "POLLADDRESS", text, 1) != 0) return -1;
    DebugLog(kDebugSectionPollAddress, "New polling address processed successfully");
    return 0;
}

// The user is added at the manager first, and the configuration is written only if that worked.
// Whether the name is new decides which keys are written.
int ProcessAdminCredentialsCommand(SocketCmdValues values, int count)
{
    if (count != 2 || values[0][0] == '\0' || values[1][0] == '\0') return -1;
    const char* user = values[0];
    const char* password = values[1];
    DebugLog(kDebugSectionCredentials, "Processing new Admin user credentials");
    DebugLog(kDebugSectionCredentials, "New username = %s", user);
    char storedUser[kCredentialSize] = {};
    char storedPassword[kCredentialSize] = {};
    const bool ok = AddNewUser(user, password, kClient) == 0 &&
                    GetLoginCredentialsFromXmlConfigFile(0, 0, storedUser, storedPassword, 1) == 0;
    // The stored password comes along with the name but is not needed, so it is wiped before
    // either return path.
    std::memset(storedPassword, 0, sizeof storedPassword);
    if (!ok) return -1;
    const size_t n = std::strlen(storedUser);
    if (n > 0) StringToLower(storedUser, n);
    // Only the stored name was lower-cased, so a stored "ADMIN" matches the value "admin". A
    // different name goes into the two NEW keys and the other users are removed; the same name
    // changes only ADMINPASSWORD.
    if (std::strcmp(storedUser, user) != 0) {
        if (WriteConfigurationValue(kCurrentConfigFile, "ADMINNAMENEW", user, 1) != 0 ||
            WriteConfigurationValue(kCurrentConfigFile, "ADMINPASSWORDNEW", password, 1) != 0)
            return -1;
        return RemoveNonAdminUsers(kClient);
    }
    return WriteConfigurationValue(kCurrentConfigFile, "ADMINPASSWORD", password, 1) == 0 ? 0 : -1;
}
