/*
 * Keeps the gateway's change counter in step between its stored command 0 answer, a status bit and
 * a small file, and adds the command 18 data file, the clock and configuration texts. An increment
 * or a reset takes the mutex, changes the status bit and then writes the file from the counter in
 * the stored answer, so the database leads and the file follows. Records are written at offset 0
 * and read back as the last whole record. Setting the clock runs from HART time of day through the
 * date check to two external commands.
 */
#include "gateway/gateway_state.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/os.h"
#include "core/xml.h"
#include "devicedb/cmddata.h"
#include "devicedb/devicedb.h"
#include "hartcmd/hart_cmd_index.h"

namespace {

constexpr int kGatewayFileIdx = kAccessPointFileIdx;
constexpr size_t kCmd0AnswerSize = 22;
constexpr int kStatusFieldDeviceStatus = 4;
constexpr uint32_t kMsPerDay = 24u * 3600000u;

OsMutex m_counterMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<GatewayTimeSource> m_timeSource{nullptr};

time_t Now()
{
    // Loaded once, so the null test and the call see the same pointer even if the source is
    // swapped in between.
    GatewayTimeSource source = m_timeSource.load();
    return source != nullptr ? source() : time(nullptr);
}

// Opens a record file for update, creating it when missing.
FILE* OpenForUpdate(const char* path)
{
    // "rb+" comes first because "wb+" truncates: an existing file keeps its bytes until the new
    // record overwrites them.
    FILE* file = OsFopen(path, "rb+");
    if (file == nullptr) file = OsFopen(path, "wb+");
    return file;
}

// The record at offset 0, flushed and synced. 0 or -1.
int WriteRecordAt0(FILE* file, const uint8_t* bytes, size_t size)
{
    if (fseek(file, 0, SEEK_SET) != 0) return -1;
    if (fwrite(bytes, 1, size, file) != size) return -1;
    // fflush hands the stdio buffer to the kernel and fsync then pushes it to storage; in the
    // other order the sync could miss the record.
    if (fflush(file) != 0) return -1;
    return fsync(fileno(file)) == 0 ? 0 : -1;
}

// The last whole record of size bytes; a shorter tail is no record. 0 or -1.
int ReadLastRecord(const char* path, uint8_t* out, size_t size)
{
    uint8_t buffer[64] = {};
    if (size > sizeof buffer) return -1;
    FILE* file = OsFopen(path, "rb");
    if (file == nullptr) return -1;
    int found = -1;
    // With 8-byte records, a 20-byte file yields the record at offset 8 and its last 4 bytes are
    // ignored. Without a whole record, out keeps what the caller put there.
    while (fread(buffer, 1, size, file) == size) {
        memcpy(out, buffer, size);
        found = 0;
    }
    fclose(file);
    return found;
}

void WriteCounterFile(uint32_t changedFlag, uint16_t counter, bool createMissing)
{
    uint8_t bytes[kConfigChangeCounterRecordSize];
    EncodeConfigChangeCounterRecord({.changedFlag = changedFlag, .counter = counter, .reserved = 0}, bytes);
    FILE* file = createMissing ? OpenForUpdate(kConfigChangeCounterFile) : OsFopen(kConfigChangeCounterFile, "rb+");
    if (file == nullptr) return;
    if (WriteRecordAt0(file, bytes, sizeof bytes) != 0) fnLog(2, "\nConfiguration change counter file not written\n");
    fclose(file);
}

int ReadCmd0Answer(uint8_t (&answer)[kCmd0AnswerSize])
{
    return ReadDeviceCmdData(kGatewayFileIdx, HART_IDX_CMD0000_RSP, answer, sizeof answer);
}

// Callers hold m_counterMutex, since this is a read and a write back. Other status bits are kept:
// 0x05 becomes 0x45 when set and 0x05 again when cleared.
int ChangeStatusBit(bool set)
{
    DeviceStatusRecord status{};
    if (ReadDeviceStatus(kGatewayFileIdx, &status) != 0) return -1;
    status.DeviceStatus = set ? static_cast<uint8_t>(status.DeviceStatus | kConfigChangedBit)
                              : static_cast<uint8_t>(status.DeviceStatus & ~kConfigChangedBit);
    return WriteDeviceStatusField(kGatewayFileIdx, kStatusFieldDeviceStatus, status.DeviceStatus);
}

int RunChecked(const char* const argv[])
{
    const int status = OsRunCommand(argv);
    if (status != 0) fnLog(2, "\nClock command %s failed with status %d\n", argv[0], status);
    return status;
}

}  // namespace

// Fields are placed byte by byte, so the layout does not depend on the host's order: flag 1 with
// counter 0x0102 gives 01 00 00 00 02 01 00 00.
void EncodeConfigChangeCounterRecord(const ConfigChangeCounterRecord& record,
                                     uint8_t (&out)[kConfigChangeCounterRecordSize])
{
    PutU32LE(out, record.changedFlag);
    PutU16LE(out + 4, record.counter);
    PutU16LE(out + 6, record.reserved);
}

ConfigChangeCounterRecord DecodeConfigChangeCounterRecord(const uint8_t (&in)[kConfigChangeCounterRecordSize])
{
    return {.changedFlag = GetU32LE(in), .counter = GetU16LE(in + 4), .reserved = GetU16LE(in + 6)};
}

void EncodeGatewayCmdData(const GatewayCmdDataRecord& record, uint8_t (&out)[kGatewayCmdDataSize])
{
    memcpy(out, record.tag, sizeof record.tag);
    memcpy(out + 6, record.descriptor, sizeof record.descriptor);
    out[18] = record.day;
    out[19] = record.month;
    out[20] = record.year;
}

GatewayCmdDataRecord DecodeGatewayCmdData(const uint8_t (&in)[kGatewayCmdDataSize])
{
    GatewayCmdDataRecord record{};
    memcpy(record.tag, in, sizeof record.tag);
    memcpy(record.descriptor, in + 6, sizeof record.descriptor);
    record.day = in[18];
    record.month = in[19];
    record.year = in[20];
    return record;
}

void IncrementConfigChangeCounter()
{
    OsMutexGuard guard(m_counterMutex);
    uint8_t answer[kCmd0AnswerSize];
    // Read before anything is changed: without a stored answer the bit, the counter and the file
    // all stay as they were.
    if (ReadCmd0Answer(answer) != 0) {
        fnLog(2, "\nConfiguration change counter: no gateway record\n");
        return;
    }
    ChangeStatusBit(true);
    // The cast brings 65535 + 1 back to 0. The answer is big-endian and the file little-endian, so
    // the number is passed on, not its bytes.
    const uint16_t counter = static_cast<uint16_t>(GetU16BE(answer + kCmd0ChangeCounterOffset) + 1);
    PutU16BE(answer + kCmd0ChangeCounterOffset, counter);
    WriteDeviceCmdDataRaw(kGatewayFileIdx, HART_IDX_CMD0000_RSP, answer, sizeof answer);
    WriteCounterFile(1, counter, true);
}

void ResetConfigChangedFlag()
{
    OsMutexGuard guard(m_counterMutex);
    ChangeStatusBit(false);
    uint8_t answer[kCmd0AnswerSize];
    if (ReadCmd0Answer(answer) != 0) return;
    // The counter itself is kept; a reset rewrites it beside a cleared flag.
    WriteCounterFile(0, GetU16BE(answer + kCmd0ChangeCounterOffset), false);
}

uint16_t GetConfigChangeCounter()
{
    uint8_t answer[kCmd0AnswerSize];
    // 0 is also a real count after a wrap, so callers cannot tell it from a failed read.
    if (ReadCmd0Answer(answer) != 0) return 0;
    return GetU16BE(answer + kCmd0ChangeCounterOffset);
}

uint16_t ReadConfigChangeCounterFile(uint32_t* changedFlag)
{
    OsMutexGuard guard(m_counterMutex);
    uint8_t bytes[kConfigChangeCounterRecordSize] = {};
    if (ReadLastRecord(kConfigChangeCounterFile, bytes, sizeof bytes) != 0) return 0;
    const ConfigChangeCounterRecord record = DecodeConfigChangeCounterRecord(bytes);
    if (changedFlag != nullptr) *changedFlag = record.changedFlag;
    return record.counter;
}

int WriteGatewayCmdData(const uint8_t (&data)[kGatewayCmdDataSize])
{
    uint8_t bytes[kGatewayCmdDataSize];
    // The round trip gives back the same 21 bytes and ties the file's layout to the record struct.
    EncodeGatewayCmdData(DecodeGatewayCmdData(data), bytes);
    FILE* file = OpenForUpdate(kGatewayCmdDataFile);
    if (file == nullptr) return -1;
    const int result = WriteRecordAt0(file, bytes, sizeof bytes);
    fclose(file);
    return result;
}

int ReadGatewayCmdData(uint8_t (&data)[kGatewayCmdDataSize])
{
    uint8_t bytes[kGatewayCmdDataSize] = {};
    // Read into a local buffer, so data is untouched when this fails.
    if (ReadLastRecord(kGatewayCmdDataFile, bytes, sizeof bytes) != 0) return -1;
    EncodeGatewayCmdData(DecodeGatewayCmdData(bytes), data);
    return 0;
}

void SetGatewayTimeSource(GatewayTimeSource source) { m_timeSource.store(source); }

uint32_t HartTimeOfDay(int hour, int minute, int second)
{
    // 01:00:00 gives 3600000 ms * 32 = 115200000. The largest time, 23:59:59, gives 2764768000,
    // which fits unsigned 32 bits but not signed ones.
    return (static_cast<uint32_t>(hour) * 3600000u + static_cast<uint32_t>(minute) * 60000u +
            static_cast<uint32_t>(second) * 1000u) * 32u;
}

int ReadGatewayClock(uint8_t* out)
{
    if (out == nullptr) return -1;
    const time_t now = Now();
    struct tm local{};
    if (localtime_r(&now, &local) == nullptr) return -1;
    out[1] = static_cast<uint8_t>(local.tm_mday);
    // tm_mon counts from 0, while tm_year already counts from 1900 as HART does: 15 March 2024
    // gives 15, 3, 124.
    out[2] = static_cast<uint8_t>(local.tm_mon + 1);
    out[3] = static_cast<uint8_t>(local.tm_year);
    PutU32BE(out + 4, HartTimeOfDay(local.tm_hour, local.tm_min, local.tm_sec));
    return 0;
}

int SetGatewaySystemDate(const uint8_t* date, int hour, int minute, int second)
{
    if (date == nullptr || IsValidHartDate(date) == 0) {
        fnLog(2, "\nGateway clock not set: invalid date\n");
        return -1;
    }
    // Built from validated numbers only, and run without a shell.
    char text[32];
    // Date bytes 15, 3, 124 at 9:05:00 give "2024-03-15 09:05:00". The time of day is not checked
    // here, so callers must pass it in range.
    OsSnprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", date[2] + 1900, date[1], date[0], hour, minute,
               second);
    const char* const setDate[] = {"date", "-s", text, nullptr};
    const char* const storeClock[] = {"hwclock", "-w", nullptr};
    RunChecked(setDate);
    // Must follow "date": hwclock -w copies the system time into the hardware clock. A failure of
    // either command is logged and does not change the result.
    RunChecked(storeClock);
    return 0;
}

int SetGatewayClock(const uint8_t* data)
{
    if (data == nullptr) return -1;
    // Shifting by 5 turns 1/32 ms into ms. The largest raw value gives 134217727 ms, about 37
    // hours, so more than a day can arrive.
    const uint32_t ms = GetU32BE(data + 4) >> 5;
    // HART has no time of day of 24 h or more; such a value wraps as it always has.
    if (ms >= kMsPerDay) fnLog(2, "\nGateway clock: time of day %u ms wraps to the next day's hours\n", ms);
    const int second = static_cast<int>(ms / 1000 % 60);
    const int minute = static_cast<int>(ms / 60000 % 60);
    // 90000000 ms is 25 hours and becomes hour 1 of the date as given; the date does not move on.
    const int hour = static_cast<int>(ms / 3600000 % 24);
    return SetGatewaySystemDate(data + 1, hour, minute, second);
}

int IsValidDayOfMonth(int day, int month, int year)
{
    if (day < 1) return 0;
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Checked before the month is used as an index into kDays.
    if (month < 1 || month > 12) return 0;
    int last = kDays[month - 1];
    const bool leap = (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
    if (month == 2 && leap) last = 29;
    return day <= last ? 1 : 0;
}

int IsValidHartDate(const uint8_t* date)
{
    if (date == nullptr) return 0;
    const int month = date[1];
    const int year = date[2] + 1900;
    // The year byte must lie between 2 and 138.
    if (month < 1 || month > 12 || year < 1902 || year > 2038) return 0;
    return IsValidDayOfMonth(date[0], month, year);
}

int ReadGeneralConfigString(int which, char (&out)[kConfigStringSize])
{
    // Cleared first, so the early returns below leave an empty string.
    memset(out, 0, sizeof out);
    const char* key = which == kConfigStringLongTag ? "LONGTAG" : which == kConfigStringMessage ? "MESSAGE" : nullptr;
    if (key == nullptr) return -1;
    // The value is read whole: a 32-character Latin-1 tag may take 64 bytes as UTF-8.
    char value[kXmlValueBufferSize] = {};
    {
        SemaphoreFileLock lock(kConfigLockFile);
        if (!lock.locked()) return -1;
        xmlDocPtr doc = XmlParseFile(kCurrentConfigFile);
        if (doc == nullptr) return -1;
        const int result = GetDataFromChildNodeByParent(doc, "GENERALCONF", key, XML_VALUE_STRING, value, sizeof value);
        // Freed before the result is tested, so a failed lookup releases the document too.
        xmlFreeDoc(doc);
        if (result != 0) return result;
    }
    XmlTextToLatin1(value, reinterpret_cast<uint8_t*>(out), kConfigStringSize - 1);
    return 0;
}

int LongTagToConfigText(const uint8_t* tag, char (&text)[kConfigTextSize])
{
    return XmlTextFromLatin1(tag, 32, text, sizeof text);
}

void FormatChannelList(const int* channels, int count, char* text, size_t capacity)
{
    if (channels == nullptr || text == nullptr || capacity == 0) return;
    for (int i = 0; i < count; ++i) {
        if (channels[i] < 1 || channels[i] > 16) continue;
        char number[8];
        // The comma depends on the position, not on what was kept: 1, 20, 5 gives "1,5".
        OsSnprintf(number, sizeof number, i == count - 1 ? "%d" : "%d,", channels[i]);
        OsStrcat(text, capacity, number);
    }
}
