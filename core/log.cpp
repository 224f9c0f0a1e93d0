#include "core/log.h"

#include <log4c.h>
#include <log4c/appender_type_rollingfile.h>
#include <log4c/layout_type_basic_r.h>
#include <log4c/rc.h>
#include <log4c/rollingpolicy_type_sizewin.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/os.h"

namespace {

constexpr size_t kMessageSize = 2048;
constexpr size_t kTimeSize = 20;
constexpr const char* kLinePrefix = "TOLQ - ";
// Prefix, time and the longest message.
constexpr size_t kLineSize = 8 + kTimeSize + kMessageSize;
// log4c's "basic" layout formats into a static 1024-byte buffer and cuts
// longer lines; its twin "basic_r" writes the same "%-8s %s - %s\n" into the
// event buffer, whose size is log4c's bufsize (512 unless set). Both sizes
// leave room for the priority and category in front of our longest line.
constexpr int kLog4cBufferSize = 4096;
static_assert(kLog4cBufferSize > static_cast<int>(kLineSize) + 32);

constexpr const char* kTooLongText = "ERROR: Log message exceeds maximum message length (256)";
constexpr const char* kCurrentLogFile = "//usr//tolqlog//logtolq.0";

constexpr int kNumLevels = 4;
constexpr int kLevelPriority[kNumLevels] = {
    LOG4C_PRIORITY_DEBUG,
    LOG4C_PRIORITY_ALERT,
    LOG4C_PRIORITY_ERROR,
    LOG4C_PRIORITY_CRIT,
};

constexpr size_t kDebugBufferSize = 1024;
constexpr int kMaxDebugMessageLength = 973;

constexpr const char* kDebugSectionTitles[kNumDebugSections] = {
    "\n*** Config File Export Debug ***",
    "\n*** Alarm/Warning Log Debug ***",
    "\n*** Database Debug ***",
    "\n*** WiHart Processing Debug ***",
    "\n*** LNM Processing Debug ***",
    "\n*** WiHART Rx Debug ***",
    "\n*** WBM Binary Debug ***",
    "\n*** Periodic Debug ***",
    "\n*** IO Schedule Processing ***",
    "\n*** QoS Debug ***",
    "\n*** Periodic Cmd 105 ***",
    "\n*** IO Schedule Gateway ***",
    "\n*** IO Schedule Device ***",
    "\n*** IO Schedule Export ***",
    "\n*** Socket Cmd Path ***",
    "\n*** Exchange Net ID and Join Key ***",
    "\n*** Socket Data ***",
    "\n*** Periodic Stale Device Data ***",
    "\n*** Sys Cmd Finish ***",
    "\n*** HART Requests ***",
    "\n*** Clear Tx Stack ***",
    nullptr,  // 21: the log-file switch
    "\n*** Auto Modbus Mapping ***",
    "\n*** MB Request Path ***",
    "\n*** QoS Path Data ***",
    "\n*** Modbus Map Update ***",
    "\n*** Modbus Var Age ***",
    "\n*** Rx Parsing CMD 9 ***",
    "\n*** IO Sched Val Change ***",
    "\n*** QoS Source Route ***",
    "\n*** Rx Parsing CMD 33 ***",
    "\n*** Rx Parsing CMD 3 ***",
    "\n*** QoS Queue ***",
    "\n*** Auto MB Map Persistency ***",
    "\n*** Auto MB Map Storage ***",
    "\n*** LNM Mutex ***",
    "\n*** Net Pipe Status ***",
    "\n*** GW Polling Address ***",
    "\n*** Custom HART CMD ***",
    "\n*** CMD 93 ***",
    "\n*** QoS Timing ***",
    "\n*** CMD 77 ***",
    "\n*** Xml-Rpc Creds ***",
    "\n*** HART-IP ***",
    "\n*** Network ID ***",
    "\n*** CMD 48 ***",
    "\n*** HART IP SESSIONS ****",
    "\n*** Memory Pools ***",
    "\n*** MB Clients ***",
};

// The mutex lives as long as the process: threads that are never stopped
// ("ButtonHandler", "LNM") may still log while or after the logger closes.
struct Logger {
    Logger() { OsMutexInitRecursive(&mutex); }
    OsMutex mutex;
    bool open = false;  // log4c set up and the handles valid; read and written under the mutex
    log4c_category_t* categories[kNumLevels] = {};
    rollingfile_udata_t* rollingFile = nullptr;  // ours to free: log4c_fini frees only its contents
    char message[kMessageSize] = {};
    char line[kLineSize] = {};
};

Logger& TheLogger()
{
    static Logger logger;
    return logger;
}

static_assert(std::atomic<int>::is_always_lock_free);
// Read without a lock on every thread; written by the socket-command thread.
std::atomic<int> debugFlags[kNumDebugSections];

bool ValidSection(int section) { return section >= 0 && section < kNumDebugSections; }

bool SectionOn(int section)
{
    return ValidSection(section) && debugFlags[section].load(std::memory_order_relaxed) != 0;
}

void SavePreviousLog()
{
    if (OsAccess(kCurrentLogFile, F_OK) != 0) return;
    const char* const touch[] = {"touch", "/usr/tolqlog/PreviousLog", nullptr};
    const char* const copy[] = {"cp", "-f", "/usr/tolqlog/logtolq.0", "/usr/tolqlog/PreviousLog", nullptr};
    OsRunCommand(touch);
    OsRunCommand(copy);
}

// Root at WARN with the rolling file "/usr/tolqlog/logtolq.0" (about 10 MB, one file).
// Answers the rolling-file settings, which log4c never frees itself.
rollingfile_udata_t* ConfigureLog4c()
{
    log4c_category_t* root = log4c_category_get("root");
    log4c_category_set_priority(root, LOG4C_PRIORITY_WARN);

    log4c_appender_t* appender = log4c_appender_get("aname");
    log4c_appender_set_type(appender, log4c_appender_type_get("rollingfile"));
    rollingfile_udata_t* rollingFile = rollingfile_make_udata();
    rollingfile_udata_set_logdir(rollingFile, const_cast<char*>("/usr/tolqlog"));
    rollingfile_udata_set_files_prefix(rollingFile, const_cast<char*>("logtolq"));

    log4c_rollingpolicy_t* policy = log4c_rollingpolicy_get("a_policy_name");
    log4c_rollingpolicy_set_type(policy, log4c_rollingpolicy_type_get("sizewin"));
    rollingpolicy_sizewin_udata_t* sizeWindow = sizewin_make_udata();
    sizewin_udata_set_file_maxsize(sizeWindow, 10000010);
    sizewin_udata_set_max_num_files(sizeWindow, 1);
    log4c_rollingpolicy_set_udata(policy, sizeWindow);
    rollingfile_udata_set_policy(rollingFile, policy);
    log4c_appender_set_udata(appender, rollingFile);
    log4c_rollingpolicy_init(policy, rollingFile);

    log4c_layout_t* layout = log4c_layout_get("basic_r");
    log4c_layout_set_type(layout, &log4c_layout_type_basic_r);
    log4c_appender_set_layout(appender, layout);
    log4c_category_set_appender(root, appender);
    // Open the file now rather than at the first line: log4c releases the
    // file settings only when it closes an appender that was opened.
    log4c_appender_open(appender);

    log4c_rc->config.bufsize = kLog4cBufferSize;
    // Nothing may change the configuration behind our back once we run.
    log4c_rc->config.reread = 0;
    return rollingFile;
}

}  // namespace

int fnInitLogger()
{
    Logger& logger = TheLogger();
    SavePreviousLog();

    OsMutexGuard guard(logger.mutex);
    if (logger.open) return 0;
    for (auto& category : logger.categories) category = nullptr;
    int rc = log4c_init();
    if (rc != 0) return rc;
    logger.rollingFile = ConfigureLog4c();
    for (auto& category : logger.categories) category = log4c_category_get("");
    logger.open = true;
    return rc;
}

void fnCloseLogger()
{
    Logger& logger = TheLogger();
    OsMutexGuard guard(logger.mutex);
    if (!logger.open) return;
    logger.open = false;
    for (auto& category : logger.categories) category = nullptr;
    log4c_fini();
    free(logger.rollingFile);
    logger.rollingFile = nullptr;
}

size_t GetLogTimestamp(char* out, size_t size)
{
    if (out == nullptr || size == 0) return 0;
    out[0] = '\0';
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) return 0;
    return FormatTm(out, size, "%m.%d.%Y %T", &local);
}

void fnLog(int level, const char* format, ...)
{
    if (level < 0 || level >= kNumLevels || format == nullptr) return;
    Logger& logger = TheLogger();
    OsMutexGuard guard(logger.mutex);
    if (!logger.open || logger.categories[level] == nullptr) return;

    char timeText[kTimeSize] = {};
    GetLogTimestamp(timeText, sizeof timeText);
    memset(logger.message, 0, sizeof logger.message);

    va_list args;
    va_start(args, format);
    int n = OsVsprintf(logger.message, sizeof logger.message, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) > sizeof logger.message) {
        OsStrlcpy(logger.message, sizeof logger.message, kTooLongText);
    }

    OsSnprintf(logger.line, sizeof logger.line, "%s%s%s", kLinePrefix, timeText, logger.message);
    log4c_category_log(logger.categories[level], kLevelPriority[level], "%s", logger.line);
}

void InitDebugSections()
{
    // Debug lines from many threads stay whole and show up at once even when
    // standard output is a pipe. Called before the service writes anything.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (auto& flag : debugFlags) flag.store(0, std::memory_order_relaxed);
}

int SetDebugSection(int section, int action)
{
    if (!ValidSection(section) || (action != 0 && action != 1)) return 0;
    debugFlags[section].store(action == 0 ? 1 : 0, std::memory_order_relaxed);
    return 1;
}

int GetDebugSectionFlag(int section)
{
    if (!ValidSection(section)) return -1;
    return debugFlags[section].load(std::memory_order_relaxed);
}

const char* GetDebugSectionTitle(int section)
{
    if (!ValidSection(section)) return nullptr;
    return kDebugSectionTitles[section];
}

void DebugLog(int section, const char* format, ...)
{
    if (!ValidSection(section) || format == nullptr) {
        fputs("\n*** ERROR *** Invalid module or null message supplied to debug", stdout);
        return;
    }
    if (!SectionOn(section)) return;

    char message[kDebugBufferSize];
    va_list args;
    va_start(args, format);
    int n = OsVsprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) return;
    if (n > kMaxDebugMessageLength) {
        printf("\n*** ERROR *** Too large of a message to debug, actual message is = %s\n", message);
        return;
    }
    PrintDebugMessage(section, kDebugSectionTitles[section], message);
}

void PrintDebugMessage(int section, const char* title, const char* text)
{
    if (!SectionOn(section)) return;
    if (text == nullptr) text = "";
    char line[kDebugBufferSize];
    if (title != nullptr) {
        OsSnprintf(line, sizeof line, "%s %s \n", title, text);
    } else {
        OsSnprintf(line, sizeof line, "%s \n", text);
    }
    if (SectionOn(kDebugSectionLogFile)) {
        fnLog(1, "\nDEBUG - %s\n", line);
    } else {
        fputs(line, stdout);
    }
}
