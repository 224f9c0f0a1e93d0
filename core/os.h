// Operating-system layer: threads, mutexes, the counting semaphore, the
// cross-process file lock, clocks, files, strings, sockets and the one
// command runner. Every module reaches the OS through these names.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Threads ---------------------------------------------------------------

using OsThread = pthread_t;
using OsThreadAttr = pthread_attr_t;
using OsThreadEntry = void* (*)(void*);

int OsThreadCreate(OsThread* handle, const OsThreadAttr* attr, OsThreadEntry entry, void* arg);  // 0 or errno
int OsThreadAttrInit(OsThreadAttr* attr);
int OsThreadAttrSetScope(OsThreadAttr* attr, int scope);  // 0: system contention scope
int OsThreadAttrDestroy(OsThreadAttr* attr);
int OsThreadSetName(OsThread* handle, const char* name);  // 0, errno, or -1 for a null argument
int OsThreadJoin(OsThread handle);                         // 0 or errno

// The service's signals: SIGHUP, SIGTERM and SIGUSR1.
void OsServiceSignalSet(sigset_t* set);
// Blocks them in the calling thread; threads created afterwards inherit the
// mask, so only the signal thread ever receives them.
void OsBlockServiceSignals();

// ---- Mutexes ---------------------------------------------------------------
// Recursive for records and tables, normal for module mutexes. A failed lock or
// unlock is a program fault: it is logged to standard error and aborts.

using OsMutex = pthread_mutex_t;

int OsMutexInitRecursive(OsMutex* mutex);
int OsMutexInit(OsMutex* mutex);
int OsMutexLock(OsMutex* mutex);
int OsMutexUnlock(OsMutex* mutex);
int OsMutexDestroy(OsMutex* mutex);

// Holds a mutex for the guard's scope.
class OsMutexGuard {
public:
    explicit OsMutexGuard(OsMutex& mutex) : mutex_(mutex) { OsMutexLock(&mutex_); }
    ~OsMutexGuard() { OsMutexUnlock(&mutex_); }
    OsMutexGuard(const OsMutexGuard&) = delete;
    OsMutexGuard& operator=(const OsMutexGuard&) = delete;

private:
    OsMutex& mutex_;
};

// ---- Counting semaphore on the monotonic clock -----------------------------

// The count is also the futex word: a post with nobody waiting and a wait
// that finds a count make no system call, so a producer that posts once per
// item costs the consumer nothing while it is awake.
struct OsSemaphore {
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> waiters{0};
};

enum OsSemWaitResult : int {
    OS_SEM_WAIT_ERROR = 0,
    OS_SEM_WAIT_TIMEOUT = 1,
    OS_SEM_WAIT_TAKEN = 2,
};

int OsSemaphoreInit(OsSemaphore* sem);     // 0 or the first failing step's result; count 0
int OsSemaphoreDestroy(OsSemaphore* sem);  // 0 or the first failing step's result
int OsSemaphorePost(OsSemaphore* sem);     // 0; the count saturates at 2^32-1
int OsSemaphoreTimedWait(OsSemaphore* sem, uint64_t deadlineMs);  // OsSemWaitResult
void OsSemaphoreClear(OsSemaphore* sem);  // the count back to 0, nobody woken

// ---- Cross-process lock shared with the web interface ----------------------

inline constexpr const char* kConfigLockFile = "//usr//tolqlog//XMLSEMAPHORE.FILE";
inline constexpr const char* kDeviceFileLockFile = "//usr//tolqlog//SEMAPHORE.FILE";
inline constexpr int kSemaphoreProjectId = 74;
inline constexpr int kNoSemaphoreId = -1;  // semaphore id 0 is a valid id, so "none" is -1

// Looks up the semaphore of the lock file (never creates it) and takes it
// (-1, SEM_UNDO), waiting as long as another holder has it. The id is stored
// in the caller's own variable; 0 or -1 (id left kNoSemaphoreId).
int LockSemaphoreFile(const char* lockFile, int projectId, int* semId);
// The same, but gives up (-1) after timeoutMs: for a periodic pass that must
// not stall behind another process holding the lock.
int LockSemaphoreFileTimed(const char* lockFile, int projectId, int* semId, uint32_t timeoutMs);
// Releases (+1, SEM_UNDO) what LockSemaphoreFile took; refuses an id that
// holds no lock. Resets the caller's id. 0 or -1.
int UnlockSemaphoreFile(int* semId);
// The device-file semaphore: created with value 1, mode 0660 and the web
// interface's group; one that already exists keeps its value (mended only
// when above 1). Removed by the manager-watchdog group's destroy.
int CreateDeviceFileSemaphore();
int RemoveDeviceFileSemaphore();

// Holds the cross-process lock of one lock file for its scope.
class SemaphoreFileLock {
public:
    explicit SemaphoreFileLock(const char* lockFile) { LockSemaphoreFile(lockFile, kSemaphoreProjectId, &semId_); }
    // Gives up after timeoutMs; locked() tells.
    SemaphoreFileLock(const char* lockFile, uint32_t timeoutMs)
    {
        LockSemaphoreFileTimed(lockFile, kSemaphoreProjectId, &semId_, timeoutMs);
    }
    ~SemaphoreFileLock() { if (semId_ != kNoSemaphoreId) UnlockSemaphoreFile(&semId_); }
    SemaphoreFileLock(const SemaphoreFileLock&) = delete;
    SemaphoreFileLock& operator=(const SemaphoreFileLock&) = delete;
    bool locked() const { return semId_ != kNoSemaphoreId; }

private:
    int semId_ = kNoSemaphoreId;
};

// ---- Clocks and sleeps -----------------------------------------------------

uint64_t GetMonotonicMs();                   // CLOCK_MONOTONIC in ms: time-outs, waits, data ages
uint64_t GetMonotonicUs();                   // CLOCK_MONOTONIC in µs: processing-time samples
// The monotonic clock as seconds and microseconds, for processing-time samples.
void OsGetMonotonicTime(uint32_t* seconds, uint32_t* microseconds);
uint64_t GetDeadlineMs(uint64_t timeoutMs);  // GetMonotonicMs() + timeout
uint64_t GetRealtimeMs();                    // CLOCK_REALTIME in ms
int64_t GetTimeSeconds();                    // wall-clock seconds
size_t FormatTm(char* buf, size_t size, const char* format, const struct tm* tm);  // strftime's length
int fnGetFormattedCurrentTime(char* buf, size_t size, const char* format);        // local time; 0
void SleepMs(uint32_t ms);                   // sleeps the whole time, resuming after signals

// ---- Files -----------------------------------------------------------------

FILE* OsFopen(const char* path, const char* mode);
ssize_t OsWrite(int fd, const void* buf, size_t len);  // whole buffer or -1 (EINTR resumed)
ssize_t OsRead(int fd, void* buf, size_t len);         // bytes read or -1 (EINTR resumed)
int OsClose(int fd);
int OsAccess(const char* path, int mode);              // 0 when accessible
// Copies in 8192-byte chunks; bytes copied, or -1 when a file cannot be opened
// or a read or write fails.
long CopyFile(const char* source, const char* destination);
// Opens a file for writing (truncating or exclusive-creating per flags) without
// following a symlink and only when the result is a regular file owned by us.
// For the service's files in directories that others may write. fd or -1.
int OsOpenOwnFile(const char* path, int flags, mode_t mode);

// ---- Strings ---------------------------------------------------------------

// strncpy semantics (zero padding, no terminator when the source fills count):
// fixed-width fields rely on the padding. Callers reserve the terminator.
void OsStrncpy(char* destination, size_t count, const char* source);
// Terminating copy for plain text: at most capacity-1 characters and a NUL.
void OsStrlcpy(char* destination, size_t capacity, const char* source);
void OsStrcat(char* destination, size_t capacity, const char* source);
char* OsStrdup(const char* text);
int OsSnprintf(char* buf, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
int OsVsprintf(char* buf, size_t capacity, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

// ---- Sockets ---------------------------------------------------------------

int OsCloseSocket(int fd);
// select() with a time-out in µs; refuses (-1, EBADF) descriptors at or above
// FD_SETSIZE, which an fd_set cannot hold.
int OsSelect(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, uint64_t timeoutUs);
int OsGetErrno();
// send() that never raises SIGPIPE.
ssize_t OsSend(int fd, const void* buf, size_t len);
// One non-blocking send that never raises SIGPIPE: sendto() to the address, or
// send() when it is none. For callers that send while holding a lock.
ssize_t OsSendNoWait(int fd, const void* buf, size_t len, const struct sockaddr* to, socklen_t toLength);
// /proc/sys/net/ipv4/tcp_keepalive_intvl x 1000, or 60000 when unreadable.
uint32_t GetTcpKeepaliveIntervalMs();

// ---- Commands --------------------------------------------------------------

// Runs a program with an argument list and no shell (argv[0] is looked up on
// PATH), waits for it and answers its exit status, or -1 when it could not be
// run or did not exit normally. The one path by which the service runs commands.
int OsRunCommand(const char* const argv[]);
