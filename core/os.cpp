/*
 * Thin wrappers over pthreads, futexes, System V semaphores, clocks, files, sockets and child
 * processes, which settle interrupted calls, time-outs and bad results in one place. Timed waits
 * work from a deadline on the monotonic clock: GetDeadlineMs makes it, and a wait resumed after a
 * signal keeps it instead of starting its time-out again. The counting semaphore lives in two
 * atomics and enters the kernel only to sleep or wake, while the lock-file functions share a
 * kernel semaphore between processes. That semaphore must exist before it can be locked, so
 * CreateDeviceFileSemaphore has to run before the first lock on the device file.
 */
#include "core/os.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// The pthread calls return their error instead of setting errno, so the caller hands it in as rc.
[[noreturn]] void MutexFault(const char* what, int rc)
{
    // A mutex that cannot be taken means nothing is protected any more; carrying
    // on would corrupt shared state silently.
    char line[128];
    int n = snprintf(line, sizeof line, "FATAL: %s failed: %s\n", what, strerror(rc));
    if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
    abort();
}

// The attribute object is needed only during pthread_mutex_init, so it is destroyed on success and
// failure alike. The result is the first error met, or 0.
int InitMutexOfKind(OsMutex* mutex, int kind)
{
    // Priority-protect mutexes cannot be locked by SCHED_OTHER threads on glibc
    // (every lock answers EINVAL), and no thread here runs real-time, so the
    // default protocol is used.
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attr, kind);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Serves for lengths of time and for absolute deadlines alike. Example: 2500 ms gives 2 s and
// 500000000 ns, so tv_nsec stays below the one second the kernel accepts.
timespec MsToTimespec(uint64_t ms)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    return ts;
}

uint64_t ClockMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The caller defines semctl's fourth argument on Linux.
union SemCtlArg {
    // semctl reads val for SETVAL and buf for IPC_STAT and IPC_SET.
    int val;
    semid_ds* buf;
};

// One SEM_UNDO operation, resumed after signals. With a time-out it gives up
// (-1) once that many milliseconds have passed since the call.
int SemOpRetrying(int semId, short delta, const uint32_t* timeoutMs = nullptr)
{
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    // With SEM_UNDO the kernel takes back a process's operations when it exits, so a holder that
    // dies frees the lock. Lock (-1) and unlock (+1) must both carry the flag: their undo amounts
    // then cancel out, and a normal exit changes nothing.
    op.sem_flg = SEM_UNDO;
    // Fixed once before the loop, so signals cannot stretch the wait: with a 5000 ms time-out and
    // a signal after 2000 ms, the next round waits 3000 ms.
    const uint64_t deadline = timeoutMs != nullptr ? GetDeadlineMs(*timeoutMs) : 0;
    for (;;) {
        int rc;
        if (timeoutMs == nullptr) {
            rc = semop(semId, &op, 1);
        } else {
            // semtimedop takes the time left, not a deadline.
            const uint64_t now = GetMonotonicMs();
            // Both values are unsigned, so a deadline already passed would wrap to a huge wait
            // without the test. A time of 0 makes semtimedop try once and fail with EAGAIN if the
            // lock is held.
            const timespec left = MsToTimespec(deadline > now ? deadline - now : 0);
            rc = semtimedop(semId, &op, 1, &left);
        }
        if (rc == 0 || errno != EINTR) return rc;
    }
}

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the semaphore's count is its futex word");

// The semaphore's futex calls, private to this process, on the monotonic clock.
long FutexWake(std::atomic<uint32_t>* word, int n)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// 0 woken (or spuriously), else the errno: EAGAIN the word changed, ETIMEDOUT, EINTR.
int FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline)
{
    // FUTEX_WAIT_BITSET takes an absolute deadline, where plain FUTEX_WAIT takes a length of time,
    // so the caller can repeat the call with the same value. Matching any bit lets the ordinary
    // wake in FutexWake reach this sleeper.
    const long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline,
                            nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == 0 ? 0 : errno;
}

}  // namespace

// ---- Threads ---------------------------------------------------------------

int OsThreadCreate(OsThread* handle, const OsThreadAttr* attr, OsThreadEntry entry, void* arg)
{
    return pthread_create(handle, attr, entry, arg);
}

int OsThreadAttrInit(OsThreadAttr* attr) { return pthread_attr_init(attr); }

int OsThreadAttrSetScope(OsThreadAttr* attr, int scope)
{
    // Linux supports only system scope; for any nonzero scope the call answers ENOTSUP.
    return pthread_attr_setscope(attr, scope == 0 ? PTHREAD_SCOPE_SYSTEM : PTHREAD_SCOPE_PROCESS);
}

int OsThreadAttrDestroy(OsThreadAttr* attr) { return pthread_attr_destroy(attr); }

int OsThreadSetName(OsThread* handle, const char* name)
{
    if (handle == nullptr || name == nullptr) return -1;
    char shortName[16];  // the kernel keeps 15 characters
    // pthread_setname_np refuses a longer name with ERANGE instead of cutting it, so the cut is
    // made here.
    OsStrlcpy(shortName, sizeof shortName, name);
    return pthread_setname_np(*handle, shortName);
}

int OsThreadJoin(OsThread handle) { return pthread_join(handle, nullptr); }

void OsServiceSignalSet(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGUSR1);
}

void OsBlockServiceSignals()
{
    sigset_t set;
    OsServiceSignalSet(&set);
    // The mask belongs to the calling thread and is inherited by threads it creates afterwards. To
    // cover the whole process this must run before the first thread is started.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- Mutexes ---------------------------------------------------------------

int OsMutexInitRecursive(OsMutex* mutex) { return InitMutexOfKind(mutex, PTHREAD_MUTEX_RECURSIVE); }

// A thread that locks this kind twice waits for itself forever; no error comes back, so MutexFault
// does not catch it. Code that may re-enter needs OsMutexInitRecursive, with one unlock for each
// lock.
int OsMutexInit(OsMutex* mutex) { return InitMutexOfKind(mutex, PTHREAD_MUTEX_NORMAL); }

// Returns 0 or does not return at all, so callers need not test the result.
int OsMutexLock(OsMutex* mutex)
{
    int rc = pthread_mutex_lock(mutex);
    if (rc != 0) MutexFault("mutex lock", rc);
    return 0;
}

int OsMutexUnlock(OsMutex* mutex)
{
    int rc = pthread_mutex_unlock(mutex);
    if (rc != 0) MutexFault("mutex unlock", rc);
    return 0;
}

int OsMutexDestroy(OsMutex* mutex) { return pthread_mutex_destroy(mutex); }

// ---- Counting semaphore ----------------------------------------------------

int OsSemaphoreInit(OsSemaphore* sem)
{
    sem->count.store(0, std::memory_order_relaxed);
    sem->waiters.store(0, std::memory_order_relaxed);
    return 0;
}

// The semaphore is only memory and holds no kernel object, so there is nothing to release.
int OsSemaphoreDestroy(OsSemaphore*) { return 0; }

int OsSemaphorePost(OsSemaphore* sem)
{
    uint32_t count = sem->count.load(std::memory_order_relaxed);
    // At UINT32_MAX the count stays put, because one more would wrap to 0 and lose every post. A
    // failed exchange reloads count, so each round tests the current value.
    while (count != UINT32_MAX &&
           !sem->count.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    // Seen after the count: a waiter either finds the count or is counted here.
    if (sem->waiters.load(std::memory_order_seq_cst) != 0) (void)FutexWake(&sem->count, 1);
    return 0;
}

// Drops posts nobody has taken yet. Sleeping waiters need no wake, as they sleep precisely while
// the count is 0.
void OsSemaphoreClear(OsSemaphore* sem) { sem->count.store(0, std::memory_order_relaxed); }

// deadlineMs is a point on the monotonic clock, as GetDeadlineMs returns, not a length of time.
// The count is tried before the clock matters, so a waiting post is taken even when the deadline
// has passed.
int OsSemaphoreTimedWait(OsSemaphore* sem, uint64_t deadlineMs)
{
    const timespec deadline = MsToTimespec(deadlineMs);
    for (;;) {
        uint32_t count = sem->count.load(std::memory_order_relaxed);
        while (count > 0) {
            if (sem->count.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed))
                return OS_SEM_WAIT_TAKEN;
        }
        // Must come before the wait, or a post could see no waiters and skip its wake. A post
        // landing between the failed take and the wait has changed the word, so the kernel answers
        // EAGAIN at once.
        sem->waiters.fetch_add(1, std::memory_order_seq_cst);
        // The kernel sleeps only while the count is still 0.
        const int rc = FutexWaitUntil(&sem->count, 0, &deadline);
        sem->waiters.fetch_sub(1, std::memory_order_relaxed);
        // Being woken does not grant a count, since another thread may take it first; the loop
        // goes back to compete for it under the same deadline.
        if (rc == 0 || rc == EAGAIN || rc == EINTR) continue;
        // A count that arrived together with the time-out is still taken.
        count = sem->count.load(std::memory_order_relaxed);
        while (count > 0) {
            if (sem->count.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed))
                return OS_SEM_WAIT_TAKEN;
        }
        return rc == ETIMEDOUT ? OS_SEM_WAIT_TIMEOUT : OS_SEM_WAIT_ERROR;
    }
}

// ---- Cross-process lock ----------------------------------------------------

namespace {

// The existing semaphore of a lock file; -1 when there is none.
int FindLockSemaphore(const char* lockFile, int projectId)
{
    if (lockFile == nullptr) return -1;
    // ftok builds the key from the file's device and inode and the low 8 bits of projectId. The
    // file must therefore exist, and deleting and recreating it can lead to a different semaphore.
    key_t key = ftok(lockFile, projectId);
    return key == -1 ? -1 : semget(key, 1, 0);
}

// Takes the lock file's semaphore, waiting at most *timeoutMs when given.
int LockSemaphore(const char* lockFile, int projectId, int* semId, const uint32_t* timeoutMs)
{
    if (semId == nullptr) return -1;
    *semId = kNoSemaphoreId;
    // The caller's id stays kNoSemaphoreId until the lock is really held, so UnlockSemaphoreFile
    // after a failed lock returns -1 and does not raise the semaphore.
    int id = FindLockSemaphore(lockFile, projectId);
    if (id == -1) return -1;
    if (SemOpRetrying(id, -1, timeoutMs) != 0) return -1;
    *semId = id;
    return 0;
}

}  // namespace

int LockSemaphoreFile(const char* lockFile, int projectId, int* semId)
{
    return LockSemaphore(lockFile, projectId, semId, nullptr);
}

int LockSemaphoreFileTimed(const char* lockFile, int projectId, int* semId, uint32_t timeoutMs)
{
    // A null pointer means wait without limit, so the address is passed even for a time-out of 0,
    // which tries once.
    return LockSemaphore(lockFile, projectId, semId, &timeoutMs);
}

int UnlockSemaphoreFile(int* semId)
{
    if (semId == nullptr || *semId == kNoSemaphoreId) return -1;
    // The id is forgotten whatever the result, so a second unlock through the same variable is
    // refused. Raising twice would bring the value to 2 and admit two holders.
    int rc = SemOpRetrying(*semId, +1);
    *semId = kNoSemaphoreId;
    return rc == 0 ? 0 : -1;
}

int CreateDeviceFileSemaphore()
{
    key_t key = ftok(kDeviceFileLockFile, kSemaphoreProjectId);
    if (key == -1) return -1;
    // Only a set made here starts at 1: SETVAL on a set the web interface may
    // hold would also drop every process's undo record and break the exclusion.
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0660);
    const bool created = id != -1;
    if (!created) {
        if (errno != EEXIST) return -1;
        id = semget(key, 1, 0);
        if (id == -1) return -1;
    }
    // The web interface takes the same lock, so the set belongs to its group.
    if (const group* web = getgrnam(HARTGW_WEB_GROUP)) {
        semid_ds ds{};
        SemCtlArg arg{};
        arg.buf = &ds;
        // IPC_SET writes owner, group and mode together, so the present values are read first and
        // the owner is kept.
        if (semctl(id, 0, IPC_STAT, arg) == 0) {
            ds.sem_perm.gid = web->gr_gid;
            ds.sem_perm.mode = 0660;
            semctl(id, 0, IPC_SET, arg);
        }
    }
    if (!created) {
        // A value above 1 lets two holders in at once; only then is it mended.
        const int value = semctl(id, 0, GETVAL);
        if (value == -1) return -1;
        // 1 is a free lock and 0 a held one; both are left as they are.
        if (value <= 1) return 0;
    }
    // Linux starts a new set at 0, so a process that finds it before this point waits as if the
    // lock were held.
    SemCtlArg value{};
    value.val = 1;
    return semctl(id, 0, SETVAL, value) == 0 ? 0 : -1;
}

int RemoveDeviceFileSemaphore()
{
    key_t key = ftok(kDeviceFileLockFile, kSemaphoreProjectId);
    if (key == -1) return -1;
    int id = semget(key, 1, 0);
    if (id == -1) return -1;
    // Processes still waiting on the set are woken with EIDRM, and their lock call returns -1.
    return semctl(id, 0, IPC_RMID) == 0 ? 0 : -1;
}

// ---- Clocks and sleeps -----------------------------------------------------

uint64_t GetMonotonicMs() { return ClockMs(CLOCK_MONOTONIC); }

uint64_t GetMonotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void OsGetMonotonicTime(uint32_t* seconds, uint32_t* microseconds)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *seconds = static_cast<uint32_t>(ts.tv_sec);
    *microseconds = static_cast<uint32_t>(ts.tv_nsec / 1000);
}

uint64_t GetDeadlineMs(uint64_t timeoutMs) { return GetMonotonicMs() + timeoutMs; }

uint64_t GetRealtimeMs() { return ClockMs(CLOCK_REALTIME); }

int64_t GetTimeSeconds() { return static_cast<int64_t>(time(nullptr)); }

size_t FormatTm(char* buf, size_t size, const char* format, const struct tm* tm)
{
    return strftime(buf, size, format, tm);
}

int fnGetFormattedCurrentTime(char* buf, size_t size, const char* format)
{
    time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    // strftime returns 0 when the text does not fit and leaves the buffer's contents undefined, so
    // it is made an empty string.
    if (FormatTm(buf, size, format, &local) == 0 && size > 0) buf[0] = '\0';
    return 0;
}

void SleepMs(uint32_t ms)
{
    // An absolute deadline makes a signal-interrupted sleep resume for the rest.
    timespec deadline = MsToTimespec(GetMonotonicMs() + ms);
    // clock_nanosleep returns the error number itself and does not set errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// ---- Files -----------------------------------------------------------------

FILE* OsFopen(const char* path, const char* mode) { return fopen(path, mode); }

// Goes on after short writes, so the result is len or -1; after -1 part of the data may already be
// written.
ssize_t OsWrite(int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A single read, which may return fewer bytes than asked; 0 is the end of the file.
ssize_t OsRead(int fd, void* buf, size_t len)
{
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

int OsClose(int fd) { return close(fd); }

int OsAccess(const char* path, int mode) { return access(path, mode); }

long CopyFile(const char* source, const char* destination)
{
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return -1;
    }
    char chunk[8192];
    long total = 0;
    for (;;) {
        ssize_t n = OsRead(in, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0 || OsWrite(out, chunk, static_cast<size_t>(n)) != n) {
            total = -1;
            break;
        }
        total += n;
    }
    close(in);
    // Some file systems report a failed write only at close, so the copy counts as done only when
    // this succeeds too.
    if (close(out) != 0) total = -1;
    return total;
}

int OsOpenOwnFile(const char* path, int flags, mode_t mode)
{
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st{};
    // The checks use the open descriptor, so they describe the very file being returned even if
    // the path changes meanwhile. errno is set after close, which could overwrite it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// ---- Strings ---------------------------------------------------------------

void OsStrncpy(char* destination, size_t count, const char* source) { strncpy(destination, source, count); }

void OsStrlcpy(char* destination, size_t capacity, const char* source)
{
    if (capacity == 0) return;
    // Reads at most capacity - 1 characters of source and leaves room for the terminator. Example:
    // capacity 8 turns "Periodic" into "Periodi".
    size_t n = strnlen(source, capacity - 1);
    memcpy(destination, source, n);
    destination[n] = '\0';
}

void OsStrcat(char* destination, size_t capacity, const char* source)
{
    size_t used = strnlen(destination, capacity);
    // No terminator within capacity means there is no end to append to, so the buffer is left
    // alone.
    if (used >= capacity) return;
    OsStrlcpy(destination + used, capacity - used, source);
}

char* OsStrdup(const char* text) { return strdup(text); }

int OsSnprintf(char* buf, size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = OsVsprintf(buf, capacity, format, args);
    va_end(args);
    return n;
}

// Returns the length the full text needs, so a result of capacity or more means it was cut. args
// is used up afterwards and cannot be read again without va_copy.
int OsVsprintf(char* buf, size_t capacity, const char* format, va_list args)
{
    return vsnprintf(buf, capacity, format, args);
}

// ---- Sockets ---------------------------------------------------------------

int OsCloseSocket(int fd) { return close(fd); }

int OsSelect(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, uint64_t timeoutUs)
{
    // An fd_set has room for descriptors below FD_SETSIZE only, and nfds is the highest one plus
    // 1.
    if (nfds > FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeoutUs / 1000000u);
    tv.tv_usec = static_cast<suseconds_t>(timeoutUs % 1000000u);
    return select(nfds, readSet, writeSet, exceptSet, &tv);
}

int OsGetErrno() { return errno; }

ssize_t OsSend(int fd, const void* buf, size_t len)
{
    ssize_t n;
    do {
        // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE here instead of a SIGPIPE
        // that would end the process. The send may be short.
        n = send(fd, buf, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t OsSendNoWait(int fd, const void* buf, size_t len, const struct sockaddr* to, socklen_t toLength)
{
    ssize_t n;
    do {
        // A full send buffer gives -1 with EAGAIN at once. A null address sends to the connected
        // peer.
        n = to != nullptr ? sendto(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT, to, toLength)
                          : send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

uint32_t GetTcpKeepaliveIntervalMs()
{
    int fd = open("/proc/sys/net/ipv4/tcp_keepalive_intvl", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 60000;
    char text[11] = {};
    ssize_t n = OsRead(fd, text, 10);
    close(fd);
    if (n < 0) return 60000;
    // Leading decimal digits only; anything else counts as 0, as atoi would.
    uint32_t seconds = 0;
    // The file's text ends in a newline, which stops the loop: "75\n" gives 75 and so 75000 ms.
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) seconds = seconds * 10 + static_cast<uint32_t>(text[i] - '0');
    return seconds * 1000u;
}

// ---- Commands --------------------------------------------------------------

int OsRunCommand(const char* const argv[])
{
    // argv must end with a null entry. No shell is involved, so each entry reaches the program
    // unchanged, and the call blocks until it ends.
    if (argv == nullptr || argv[0] == nullptr) return -1;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask, whatever
    // this process blocks or ignores.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and default set above take effect only because these flags name them.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    // A child ended by a signal has no exit status and gives -1, which cannot be confused with the
    // 0 to 255 of a normal exit.
    if (w < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
