/*
 * Keeps a table of device MACs, each with the last known state of two conditions, and turns
 * changes of state into lines of a text file. Callbacks registered with the device database add
 * and delete rows. The periodic pass walks the used rows, works out each condition from stored
 * command data or the manager, and hands it to UpdateAlarmState, which logs only a change. Device
 * lines and system alarms alike end in AppendAlarmLine. A pass takes the file mutex while it holds
 * the table mutex, so code holding the file mutex must not ask for the table mutex.
 */
#include "alarms/alarms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/os.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "devicedb/lookup.h"
#include "hartcmd/hart_cmd_index.h"
#include "wihart/lnm_client.h"
#include "wihart/network_setup.h"

namespace {

constexpr size_t kMessageCapacity = 140;  // 139 characters
constexpr size_t kLineCapacity = 200;     // 199 characters
constexpr size_t kTimeCapacity = 64;
constexpr const char* kNoTime = "Time/Date not available";
constexpr uint16_t kBatteryCommand = 778;
constexpr uint32_t kProcessingOperational = 1;
constexpr uint32_t kRowPauseMs = 1;

struct KindText {
    uint32_t kind;
    const char* label;
    const char* message;  // filled with the MAC and the long tag
};
// Each message must hold exactly two %s, the MAC first and the long tag second, because
// LogAlarmOrWarning uses it as a format string.
constexpr KindText kKindTexts[] = {
    {ALARM_KIND_LOW_BATTERY, "WARNING:", "Device MAC: %s Long Tag: %s has less than 30 days battery life remaining"},
    {ALARM_KIND_DISCONNECTED, "ALARM:", "Device MAC: %s Long Tag: %s has been disconnected"},
};
constexpr uint32_t kSlotKinds[kNumAlarmSlots] = {ALARM_KIND_LOW_BATTERY, ALARM_KIND_DISCONNECTED};

// Both mutexes live as long as the process: LogAlarmMessage may run on
// another thread after the close.
OsMutex m_tableMutex;
OsMutex m_fileMutex;
std::once_flag m_mutexOnce;
// Set only once the mutexes exist, so code that sees it true may lock them.
std::atomic<bool> m_open{false};
// Used rows are packed from row 0. Loops stop at the first empty MAC, so a gap would hide the rows
// behind it.
AlarmsWarningsRow m_rows[kNumAlarmsRows];
AlarmsSources m_sources{};

void CreateMutexes()
{
    // Init, close and a row read may each come first; initialising a mutex again while another
    // thread holds it would break the lock.
    std::call_once(m_mutexOnce, [] {
        OsMutexInit(&m_tableMutex);
        OsMutexInit(&m_fileMutex);
    });
}

bool IsRowUsed(const AlarmsWarningsRow& row) { return row.mac[0] != '\0'; }

bool IsRowMac(const AlarmsWarningsRow& row, const char* mac)
{
    return std::strncmp(row.mac, mac, kMacTextSize) == 0;
}

// A cleared row starts its slots inactive, so the next device placed in it
// inherits no alarm state.
void ClearWarningsAlarmsRow(int row)
{
    AlarmsWarningsRow& r = m_rows[row];
    std::memset(r.mac, 0, sizeof r.mac);
    r.handshakeComplete = 0;
    for (int slot = 0; slot < kNumAlarmSlots; ++slot) r.slots[slot] = AlarmSlot{kSlotKinds[slot], 0};
}

int GetLastUsedWarningsAlarmsIndex()
{
    // Relies on the packing: with rows 0 to 4 used, row 5 is the first free one and the result is
    // 4. A full table gives 248. An empty table gives 0, the same as a single used row, so the
    // caller must know that a row is in use.
    for (int row = 0; row < kNumAlarmsRows; ++row)
        if (!IsRowUsed(m_rows[row])) return row == 0 ? 0 : row - 1;
    return kNumAlarmsRows - 1;
}

const KindText* GetAlarmWarningText(uint32_t kind)
{
    // The kinds are 0 and 3, not consecutive, so they are searched for and cannot serve as an
    // index.
    for (const KindText& text : kKindTexts)
        if (text.kind == kind) return &text;
    DebugLog(1, "Error attempting to get string for enum avlue = %d", static_cast<int>(kind));
    return nullptr;
}

time_t Now() { return m_sources.now != nullptr ? m_sources.now() : time(nullptr); }

void FormatTime(char* out, size_t size)
{
    const time_t now = Now();
    tm local{};
    // The tests run in this order because each needs the result before it. When strftime returns 0
    // the buffer's contents are undefined, so the fallback text overwrites them.
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr || strftime(out, size, "%c", &local) == 0)
        OsSnprintf(out, size, "%s", kNoTime);
}

// Appends under the file mutex, which the caller holds. The file lies in a
// directory the web interface writes: a link or a non-file planted there is
// refused rather than followed.
int OpenAlarmsFile()
{
    DebugLog(1, OsAccess(kAlarmsFile, F_OK) != 0 ? "Log file being created for writing" : "Log file open for appending");
    // O_NONBLOCK keeps the open from hanging on a pipe without a reader, which would leave the
    // file mutex held. O_APPEND puts each write at the current end of the file.
    const int fd = open(kAlarmsFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st{};
    // Checks the descriptor and not the path, so the answer is about the very object that was
    // opened.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// One line of the file: the time, " - " and text, cut to the line capacity.
// False when the log is closed or the file cannot be opened.
bool AppendAlarmLine(const char* text)
{
    // Tested before locking because the mutex may not exist before InitAlarmsAndWarnings.
    if (!m_open.load()) return false;
    OsMutexGuard file(m_fileMutex);
    // Tested again because the close may have happened while this thread waited. The flag is
    // cleared under the same mutex, so no line is written once CloseAlarmsAndWarnings has
    // returned.
    if (!m_open.load()) return false;
    const int fd = OpenAlarmsFile();
    if (fd < 0) {
        DebugLog(1, "Alarms file could not be opened");
        return false;
    }
    char time[kTimeCapacity];
    FormatTime(time, sizeof time);
    char line[kLineCapacity];
    // If a long text is cut, its closing newline is lost; the leading newline of the next entry
    // still separates the two.
    OsSnprintf(line, sizeof line, "\n%s - %s\n", time, text);
    DebugLog(1, "Logged message is: %s", line);
    OsWrite(fd, line, std::strlen(line));
    OsClose(fd);
    return true;
}

int MoteState(const char* mac, uint8_t* state)
{
    if (m_sources.getMoteState != nullptr) return m_sources.getMoteState(mac, state);
    return GetMoteState(mac, state, XMLRPC_CLIENT_ALARMS_WARNINGS);
}

int IsBatteryLifeLow(uint16_t days, const char* mac)
{
    int fileIdx = -1;
    // Every case without a usable answer returns 0, not low. An active warning therefore goes
    // inactive when its data becomes stale or unreadable, unlike the disconnected alarm, which
    // keeps its state.
    if (days == 0 || GetFileIndexByMac(mac, &fileIdx) != 0) return 0;
    if (IsDeviceDataStaleByDeviceIndex(fileIdx, kBatteryCommand, STALE_CHECK_ACCEPT_255) != 0) return 0;
    uint8_t answer[16] = {};
    if (GetHartCmdDataLength(HART_IDX_CMD0778_RSP) > sizeof answer ||
        ReadDeviceCmdData(fileIdx, HART_IDX_CMD0778_RSP, answer, sizeof answer) != 0)
        return 0;
    // The first two bytes are the days, high byte first: 0x00 0x1D is 29, which is low for a limit
    // of 30, while exactly 30 is not.
    return GetU16BE(answer) < days ? 1 : 0;
}

// 0 when the manager answered; disconnected is then 1 unless the mote is
// operational. The flag is never cleared here.
int IsDeviceDisconnected(int row, uint32_t* disconnected)
{
    uint8_t state = 0;
    if (MoteState(m_rows[row].mac, &state) != 0) return -1;
    if (state != kMoteStateOperational) *disconnected = 1;
    return 0;
}

void UpdateAlarmState(int row, int slot, uint32_t active)
{
    AlarmSlot& s = m_rows[row].slots[slot];
    // Logs on the edges only: results 0, 1, 1, 0 over four passes give one ACTIVE and one INACTIVE
    // line. The state changes even if the line could not be written, so a lost line is not
    // repeated.
    if (s.active == 0 && active == 1) {
        LogAlarmOrWarning(s.kind, m_rows[row].mac, 1);
        s.active = 1;
    } else if (s.active == 1 && active != 1) {
        LogAlarmOrWarning(s.kind, m_rows[row].mac, active);
        s.active = 0;
    }
}

int CheckDeviceAlarmStates(int row)
{
    int result = 0;
    for (int slot = 0; slot < kNumAlarmSlots; ++slot) {
        switch (m_rows[row].slots[slot].kind) {
        case ALARM_KIND_LOW_BATTERY:
            UpdateAlarmState(row, slot, static_cast<uint32_t>(IsBatteryLifeLow(kLowBatteryDays, m_rows[row].mac)));
            break;
        case ALARM_KIND_DISCONNECTED: {
            uint32_t disconnected = 0;
            // A manager that cannot be asked leaves the state as it was.
            if (IsDeviceDisconnected(row, &disconnected) == 0) UpdateAlarmState(row, slot, disconnected);
            break;
        }
        default:
            // The remaining slots are still checked. A kind added to kSlotKinds needs a case here
            // and a text in kKindTexts.
            result = -1;
            break;
        }
    }
    return result;
}

void RemoveFullFile()
{
    struct stat st{};
    // A file of 999999 bytes stays and one of 1000000 goes. The next append creates it anew.
    if (stat(kAlarmsFile, &st) != 0 || st.st_size <= kAlarmsFileLimit) return;
    fnLog(1, "Alarms and Warnings log file has reached capacity. Clearing file contents.\n");
    OsMutexGuard file(m_fileMutex);
    unlink(kAlarmsFile);
}

}  // namespace

int InitAlarmsAndWarnings()
{
    CreateMutexes();
    {
        OsMutexGuard table(m_tableMutex);
        for (int row = 0; row < kNumAlarmsRows; ++row) ClearWarningsAlarmsRow(row);
    }
    // Registered after the table is cleared, since a device added earlier would be wiped again.
    RegisterAddDeviceFunc(DB_CLIENT_ALARMS, [](const char* mac) { AddDeviceToWarningsAlarmsTable(mac); });
    RegisterDeleteDeviceFunc(DB_CLIENT_ALARMS, [](const char* mac) { DeleteDeviceFromWarningsAlarmsTable(mac); });
    m_open.store(true);
    return 0;
}

void CloseAlarmsAndWarnings()
{
    CreateMutexes();
    // Waits for a line being written, but not for a running pass, whose later lines are dropped.
    OsMutexGuard file(m_fileMutex);
    m_open.store(false);
}

// Copied without a lock, so call it while no other thread is checking or logging.
void SetAlarmsSources(const AlarmsSources& sources) { m_sources = sources; }

void CheckAlarmsAndWarnings()
{
    if (!m_open.load()) return;
    // Held for the whole pass, manager queries included: the database's
    // callbacks wait until it ends.
    OsMutexGuard table(m_tableMutex);
    RemoveFullFile();
    for (int row = 0; row < kNumAlarmsRows && IsRowUsed(m_rows[row]); ++row) {
        int fileIdx = -1;
        DeviceDefinitionRecord def{};
        if (GetFileIndexByMac(m_rows[row].mac, &fileIdx) == 0 && ReadDeviceDefinition(fileIdx, &def) == 0) {
            // Checks wait for this flag, as a device still joining would be reported as
            // disconnected. Once set it stays until the row is cleared, even if the processing
            // state changes later.
            if (def.nProcessingState == kProcessingOperational && m_rows[row].handshakeComplete == 0) {
                DebugLog(1, "Device MAC %s has completed handshaking", m_rows[row].mac);
                m_rows[row].handshakeComplete = 1;
            }
            if (m_rows[row].handshakeComplete == 1 && CheckDeviceAlarmStates(row) == -1)
                DebugLog(1, "Error checking alarm/warning states for device MAC = %s", m_rows[row].mac);
        }
        // The pause falls inside the table lock: a full table adds 249 of them to the time
        // callbacks may wait.
        SleepMs(kRowPauseMs);
    }
}

int AddDeviceToWarningsAlarmsTable(const char* mac)
{
    int result = -1;
    if (mac != nullptr && mac[0] != '\0') {
        OsMutexGuard table(m_tableMutex);
        for (int row = 0; row < kNumAlarmsRows; ++row) {
            if (!IsRowUsed(m_rows[row])) {
                ClearWarningsAlarmsRow(row);
                // The row was just zeroed and at most kMacTextSize - 1 characters are copied, so
                // the text stays terminated.
                std::memcpy(m_rows[row].mac, mac, strnlen(mac, kMacTextSize - 1));
                DebugLog(1, "Adding device MAC %s at Index %d", m_rows[row].mac, row);
                result = 0;
                break;
            }
            // A MAC already in the table is an error, as is a full table. Packing ensures a
            // duplicate is met before the first free row.
            if (IsRowMac(m_rows[row], mac)) break;
        }
    }
    if (result != 0) DebugLog(1, "Error adding new device to Alarms/Warnings Table for MAC = %s \n", mac != nullptr ? mac : "");
    return result;
}

int DeleteDeviceFromWarningsAlarmsTable(const char* mac)
{
    if (mac == nullptr || mac[0] == '\0') return -1;
    // Sub-devices share their adapter's MAC: deleting one keeps the row.
    int fileIdx = -1;
    DeviceDefinitionRecord def{};
    if (GetFileIndexByMac(mac, &fileIdx) == 0 && fileIdx != 0 && ReadDeviceDefinition(fileIdx, &def) == 0 &&
        def.eDeviceType == DEVICE_TYPE_SUB_DEVICE)
        return 0;
    OsMutexGuard table(m_tableMutex);
    for (int row = 0; row < kNumAlarmsRows && IsRowUsed(m_rows[row]); ++row) {
        if (!IsRowMac(m_rows[row], mac)) continue;
        DebugLog(1, "Deleting device MAC %s at Index %d", mac, row);
        // Must come before the row is cleared. With rows 0 to 4 used and row 1 cleared first, the
        // search would stop at the new gap and return 0 instead of 4.
        const int last = GetLastUsedWarningsAlarmsIndex();
        DebugLog(1, "Function = %s, nLastUsedIdx = %d", __func__, last);
        ClearWarningsAlarmsRow(row);
        if (row != last) {
            // Filling the gap with the last row keeps the packing. The slots and the handshake
            // flag move along, so the moved device's active alarms are not logged again.
            m_rows[row] = m_rows[last];
            ClearWarningsAlarmsRow(last);
        }
        return 0;
    }
    DebugLog(1, "Error deleting device from Alarms/Warnings Table for MAC = %s \n", mac);
    return -1;
}

void LogAlarmOrWarning(uint32_t kind, const char* mac, uint32_t active)
{
    DebugLog(1, "Start of LogAlarmOrWarning");
    char longTag[kLongTagTextSize] = {};
    // Without a readable long tag nothing is logged. UpdateAlarmState calls in here with the table
    // mutex held, so this function must not lock it.
    if (mac == nullptr || ReadLongTagByMac(mac, longTag, sizeof longTag) != 0) return;
    char trimmed[kLongTagTextSize] = {};
    TrimCopy(trimmed, sizeof trimmed, longTag);
    const KindText* text = GetAlarmWarningText(kind);
    if (text == nullptr) {
        fnLog(2, "\nInvalid warning/alarm submitted to logger");
        return;
    }
    char message[kMessageCapacity];
    char entry[kLineCapacity];
    OsSnprintf(message, sizeof message, text->message, mac, trimmed);
    // The space in " ACTIVE" makes up part of the difference in length to "INACTIVE"; readers of
    // the file see two spaces after "STATE:".
    OsSnprintf(entry, sizeof entry, "%s %s STATE: %s", text->label, message, active == 1 ? " ACTIVE" : "INACTIVE");
    if (AppendAlarmLine(entry)) fnLog(1, "\n%s\n", message);
}

// A null text still writes a line, with the time and nothing after the dash.
void WriteSystemAlarmLine(const char* text) { AppendAlarmLine(text != nullptr ? text : ""); }

void LogAlarmMessage(const char* text, int level)
{
    if (text == nullptr) return;
    fnLog(level, "\n%s\n", text);
    WriteSystemAlarmLine(text);
}

int ReadWarningsAlarmsRow(int row, AlarmsWarningsRow* out)
{
    if (row < 0 || row >= kNumAlarmsRows || out == nullptr) return -1;
    // Allows a read before InitAlarmsAndWarnings; the copy under the lock then gives the caller a
    // consistent row.
    CreateMutexes();
    OsMutexGuard table(m_tableMutex);
    *out = m_rows[row];
    return 0;
}
