/*
 * Exercises the operating system layer against the running kernel: mutexes, counting semaphores,
 * semaphores tied to lock files, clocks, files, strings, sockets and child programs. Blocking is
 * shown by timing or by a second thread or process, with wide upper bounds so that a slow machine
 * does not fail a case. Deadlines are absolute monotonic milliseconds. The lock file cases work on
 * System V semaphores that processes share, with the value 1 when free and 0 when held; those that
 * create the device file semaphore also remove it.
 */
#include "core/os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

using namespace std::chrono_literals;

// ---- Mutexes ---------------------------------------------------------------

TEST(OsMutex, SecondThreadBlocksWhileHeld)
{
    OsMutex mutex;
    ASSERT_EQ(OsMutexInit(&mutex), 0);
    std::atomic<bool> acquired{false};
    OsMutexLock(&mutex);
    std::thread other([&] {
        OsMutexGuard hold(mutex);
        acquired = true;
    });
    // A thread that is slow to start can only make the next check pass, not fail.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(acquired) << "a held mutex did not exclude a second thread";
    OsMutexUnlock(&mutex);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(OsMutexDestroy(&mutex), 0);
}

// The owner holds the mutex three times after its successful trylock, so three unlocks are needed.
// After one, two holds remain and another thread gets EBUSY; after the other two that thread can
// lock it.
TEST(OsMutex, RecursiveMutexIsReenteredByItsOwnerOnly)
{
    OsMutex mutex;
    ASSERT_EQ(OsMutexInitRecursive(&mutex), 0);
    OsMutexLock(&mutex);
    OsMutexLock(&mutex);  // would deadlock on a normal mutex
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    OsMutexUnlock(&mutex);
    std::atomic<int> otherResult{-1};
    std::thread([&] { otherResult = pthread_mutex_trylock(&mutex); }).join();
    EXPECT_EQ(otherResult, EBUSY);
    OsMutexUnlock(&mutex);
    OsMutexUnlock(&mutex);
    std::thread([&] { otherResult = pthread_mutex_trylock(&mutex); if (otherResult == 0) pthread_mutex_unlock(&mutex); }).join();
    EXPECT_EQ(otherResult, 0);
    OsMutexDestroy(&mutex);
}

TEST(OsMutexDeathTest, FailedUnlockIsAProgramFault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OsMutex mutex;
    ASSERT_EQ(pthread_mutex_init(&mutex, nullptr), 0);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // An error-checking mutex reports an unlock by a thread that does not hold it, which gives
    // OsMutexUnlock a failure to act on.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex, &attr);
    EXPECT_DEATH(OsMutexUnlock(&mutex), "mutex unlock failed");
}

// ---- OsSemaphore -----------------------------------------------------------

TEST(OsSemaphore, PastDeadlineTimesOutAtOnceAndCountsAreTaken)
{
    OsSemaphore sem;
    ASSERT_EQ(OsSemaphoreInit(&sem), 0);
    const uint64_t start = GetMonotonicMs();
    EXPECT_EQ(OsSemaphoreTimedWait(&sem, start - 1), OS_SEM_WAIT_TIMEOUT);
    EXPECT_LT(GetMonotonicMs() - start, 50u);

    OsSemaphorePost(&sem);
    OsSemaphorePost(&sem);
    // A deadline of 0 is long past, yet available counts are still taken, so an expired deadline
    // turns the wait into a plain try. Two posts give two takes, then a timeout.
    EXPECT_EQ(OsSemaphoreTimedWait(&sem, 0), OS_SEM_WAIT_TAKEN);
    EXPECT_EQ(OsSemaphoreTimedWait(&sem, 0), OS_SEM_WAIT_TAKEN);
    EXPECT_EQ(OsSemaphoreTimedWait(&sem, 0), OS_SEM_WAIT_TIMEOUT);
    EXPECT_EQ(OsSemaphoreDestroy(&sem), 0);
}

TEST(OsSemaphore, WaitEndsAtTheDeadlineOrWithAPost)
{
    OsSemaphore sem;
    ASSERT_EQ(OsSemaphoreInit(&sem), 0);
    uint64_t start = GetMonotonicMs();
    EXPECT_EQ(OsSemaphoreTimedWait(&sem, start + 150), OS_SEM_WAIT_TIMEOUT);
    EXPECT_GE(GetMonotonicMs(), start + 150);

    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        OsSemaphorePost(&sem);
    });
    start = GetMonotonicMs();
    EXPECT_EQ(OsSemaphoreTimedWait(&sem, start + 5000), OS_SEM_WAIT_TAKEN);
    // The post comes after about 50 ms and the deadline after 5000, so ending below 4000 shows
    // that the post ended the wait.
    EXPECT_LT(GetMonotonicMs() - start, 4000u);
    poster.join();
    OsSemaphoreDestroy(&sem);
}

TEST(OsSemaphore, PostersAndWaitersLoseNoCount)
{
    OsSemaphore sem;
    ASSERT_EQ(OsSemaphoreInit(&sem), 0);
    constexpr int kPosters = 4, kPerPoster = 2000;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&] {
            // The short deadline lets a waiter look at the total again after others have taken the
            // last counts; without it some would stay blocked. The goal is 4 * 2000 = 8000 takes.
            while (taken.load() < kPosters * kPerPoster)
                if (OsSemaphoreTimedWait(&sem, GetDeadlineMs(20)) == OS_SEM_WAIT_TAKEN) ++taken;
        });
    for (int p = 0; p < kPosters; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerPoster; ++i) OsSemaphorePost(&sem);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), kPosters * kPerPoster);
    EXPECT_EQ(OsSemaphoreTimedWait(&sem, 0), OS_SEM_WAIT_TIMEOUT);
    OsSemaphoreDestroy(&sem);
}

// ---- SemaphoreFileLock -----------------------------------------------------

int SemValue(const char* lockFile)
{
    // Without a creation flag, looking cannot bring the semaphore into being; -1 means there is
    // none.
    int id = semget(ftok(lockFile, kSemaphoreProjectId), 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

TEST(SemaphoreFileLock, MissingLockFileOrSemaphoreIsRefused)
{
    // Starts as a made-up id to show that a failed lock overwrites it, leaving nothing a later
    // unlock could act on.
    int id = 12345;
    EXPECT_EQ(LockSemaphoreFile("/usr/tolqlog/NO_SUCH_FILE", kSemaphoreProjectId, &id), -1);
    EXPECT_EQ(id, kNoSemaphoreId);
    // The device-file lock file exists, but nobody created its semaphore yet.
    EXPECT_EQ(LockSemaphoreFile(kDeviceFileLockFile, kSemaphoreProjectId, &id), -1);
    EXPECT_EQ(UnlockSemaphoreFile(&id), -1) << "an unlock without a lock must be refused";
}

TEST(SemaphoreFileLock, DeviceFileSemaphoreIsCreatedForTheWebGroupOnly)
{
    ASSERT_EQ(CreateDeviceFileSemaphore(), 0);
    EXPECT_EQ(SemValue(kDeviceFileLockFile), 1);
    int id = semget(ftok(kDeviceFileLockFile, kSemaphoreProjectId), 1, 0);
    semid_ds ds{};
    semctl(id, 0, IPC_STAT, &ds);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0660u);
    ASSERT_EQ(RemoveDeviceFileSemaphore(), 0);
    EXPECT_EQ(SemValue(kDeviceFileLockFile), -1);
}

TEST(SemaphoreFileLock, CreatingAgainKeepsAHeldDeviceFileLock)
{
    // The lock takes the value from 1 to 0. If the second create set it back to 1, another holder
    // could get in, and the first holder's unlock could raise it to 2.
    ASSERT_EQ(CreateDeviceFileSemaphore(), 0);
    int id = kNoSemaphoreId;
    ASSERT_EQ(LockSemaphoreFile(kDeviceFileLockFile, kSemaphoreProjectId, &id), 0);
    // A restart of the service while the web interface holds the lock.
    ASSERT_EQ(CreateDeviceFileSemaphore(), 0);
    EXPECT_EQ(SemValue(kDeviceFileLockFile), 0) << "the holder keeps it";
    ASSERT_EQ(UnlockSemaphoreFile(&id), 0);
    EXPECT_EQ(SemValue(kDeviceFileLockFile), 1) << "released once, never above 1";
    ASSERT_EQ(RemoveDeviceFileSemaphore(), 0);
}

TEST(SemaphoreFileLock, TimedLockGivesUpAfterItsTime)
{
    ASSERT_EQ(CreateDeviceFileSemaphore(), 0);
    int holder = kNoSemaphoreId;
    ASSERT_EQ(LockSemaphoreFile(kDeviceFileLockFile, kSemaphoreProjectId, &holder), 0);
    // The same process holds it, but another lock attempt still counts the value.
    int id = kNoSemaphoreId;
    const uint64_t t0 = GetMonotonicMs();
    EXPECT_EQ(LockSemaphoreFileTimed(kDeviceFileLockFile, kSemaphoreProjectId, &id, 300), -1);
    const uint64_t waited = GetMonotonicMs() - t0;
    EXPECT_GE(waited, 290u);
    EXPECT_LT(waited, 2000u);
    EXPECT_EQ(id, kNoSemaphoreId);
    ASSERT_EQ(UnlockSemaphoreFile(&holder), 0);
    EXPECT_EQ(LockSemaphoreFileTimed(kDeviceFileLockFile, kSemaphoreProjectId, &id, 300), 0);
    EXPECT_EQ(UnlockSemaphoreFile(&id), 0);
    ASSERT_EQ(RemoveDeviceFileSemaphore(), 0);
}

TEST(SemaphoreFileLock, AnotherProcessWaitsUntilTheHolderUnlocks)
{
    // The sandbox's stand-in web interface created the configuration semaphore.
    ASSERT_EQ(SemValue(kConfigLockFile), 1);
    int id = kNoSemaphoreId;
    ASSERT_EQ(LockSemaphoreFile(kConfigLockFile, kSemaphoreProjectId, &id), 0);
    EXPECT_EQ(SemValue(kConfigLockFile), 0);

    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t child = fork();
    if (child == 0) {
        int childId = kNoSemaphoreId;
        LockSemaphoreFile(kConfigLockFile, kSemaphoreProjectId, &childId);
        char c = 'L';
        (void)!write(pipeFd[1], &c, 1);
        UnlockSemaphoreFile(&childId);
        // _exit keeps the child from running the test program's exit handlers and from flushing
        // stdio buffers copied by the fork.
        _exit(0);
    }
    // Lets a read on an empty pipe return at once. As the parent keeps its write end open, that
    // read gives -1 and not the 0 of an end of file.
    fcntl(pipeFd[0], F_SETFL, O_NONBLOCK);
    std::this_thread::sleep_for(200ms);
    char c = 0;
    EXPECT_EQ(read(pipeFd[0], &c, 1), -1) << "the child took a lock that is held";
    ASSERT_EQ(UnlockSemaphoreFile(&id), 0);
    EXPECT_EQ(id, kNoSemaphoreId);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(read(pipeFd[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    EXPECT_EQ(SemValue(kConfigLockFile), 1);
}

// The kernel takes back a dead process's semaphore operations only if they were made with
// SEM_UNDO, so this case depends on the lock using it.
TEST(SemaphoreFileLock, AHolderThatDiesGivesTheLockBack)
{
    pid_t child = fork();
    if (child == 0) {
        int id = kNoSemaphoreId;
        LockSemaphoreFile(kConfigLockFile, kSemaphoreProjectId, &id);
        pause();
        _exit(0);
    }
    // Wait until the child holds it.
    for (int i = 0; i < 500 && SemValue(kConfigLockFile) != 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(SemValue(kConfigLockFile), 0);
    // SIGKILL cannot be caught, so no code of the child gets to unlock.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    SemaphoreFileLock lock(kConfigLockFile);
    EXPECT_TRUE(lock.locked());
}

TEST(SemaphoreFileLock, ThreadsWithTheirOwnIdsNeverReleaseOnTheWrongSet)
{
    // With one id variable shared between threads, a lock resetting it while
    // another thread unlocks hit set id 0. Each guard keeps its own id; the
    // count must end at 1 and never exceed it.
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                SemaphoreFileLock lock(kConfigLockFile);
                ASSERT_TRUE(lock.locked());
                int now = ++inside;
                int seen = maxInside.load();
                // Raises the maximum without a lock. A failed exchange reloads seen: with now = 2
                // and seen = 1 the loop stores 2, or stops once it sees that another thread has
                // stored 2 or more.
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
                }
                // Must come before the guard releases at the end of the loop body, or the next
                // holder could count two inside.
                --inside;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(maxInside.load(), 1);
    EXPECT_EQ(SemValue(kConfigLockFile), 1);
}

// ---- Clocks and sleeps -----------------------------------------------------

void NoteSignal(int) {}

TEST(OsClock, SleepResumesAfterASignal)
{
    struct sigaction sa{};
    sa.sa_handler = NoteSignal;  // no SA_RESTART: the sleep sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t sleeper = pthread_self();
    // Five signals about 20 ms apart are meant to fall within the 300 ms sleep. A sleep that gave
    // up at the first would last only about 20 ms.
    std::thread interrupter([sleeper] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(20ms);
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    const uint64_t start = GetMonotonicMs();
    SleepMs(300);
    const uint64_t slept = GetMonotonicMs() - start;
    interrupter.join();
    EXPECT_GE(slept, 300u);
    EXPECT_LT(slept, 2000u);
}

TEST(OsClock, DeadlinesAreOnTheMonotonicClock)
{
    const uint64_t now = GetMonotonicMs();
    const uint64_t deadline = GetDeadlineMs(500);
    EXPECT_GE(deadline, now + 500);
    EXPECT_LT(deadline, now + 600);
    uint32_t s = 0, us = 0;
    OsGetMonotonicTime(&s, &us);
    EXPECT_LT(us, 1000000u);
    // The seconds alone drop up to 999 ms, hence the wide tolerance.
    EXPECT_NEAR(static_cast<double>(s) * 1000.0, static_cast<double>(GetMonotonicMs()), 2000.0);
}

// ---- Files -----------------------------------------------------------------

TEST(OsFiles, CopyFileCopiesLargeFilesWhole)
{
    std::string data(3 * 8192 + 17, '\0');
    // Steps of 7 run through all 256 byte values, zero included, so handling the data as text
    // would show. The 24593 bytes are three blocks of 8192 and a rest of 17.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    WriteFile("/tmp/copy-src", data);
    EXPECT_EQ(CopyFile("/tmp/copy-src", "/tmp/copy-dst"), static_cast<long>(data.size()));
    EXPECT_EQ(ReadFile("/tmp/copy-dst"), data);
}

TEST(OsFiles, CopyFileReportsOpenAndReadErrors)
{
    EXPECT_EQ(CopyFile("/tmp/does-not-exist", "/tmp/copy-dst"), -1);
    mkdir("/tmp/a-directory", 0755);
    // Opening a directory works, reading it fails: the copy must end, not spin.
    EXPECT_EQ(CopyFile("/tmp/a-directory", "/tmp/copy-dst"), -1);
    EXPECT_EQ(CopyFile("/tmp/a-directory", "/no-such-dir/x"), -1);
}

TEST(OsFiles, OwnFileIsNotOpenedThroughALink)
{
    WriteFile("/tmp/target", "keep");
    ASSERT_EQ(symlink("/tmp/target", "/tmp/planted"), 0);
    // O_TRUNC would empty the target if the link were followed, which the read below would show.
    EXPECT_EQ(OsOpenOwnFile("/tmp/planted", O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
    EXPECT_EQ(ReadFile("/tmp/target"), "keep");
    int fd = OsOpenOwnFile("/tmp/fresh", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    OsClose(fd);
    EXPECT_EQ(OsOpenOwnFile("/tmp/fresh", O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
}

// ---- Strings ---------------------------------------------------------------

TEST(OsStrings, FormattedTextIsCutToTheCapacityAndTerminated)
{
    char buf[10];
    memset(buf, 'x', sizeof buf);
    OsSnprintf(buf, sizeof buf, "%s", "123456789012345678901234567890");
    EXPECT_STREQ(buf, "123456789");

    char cat[10] = "abc";
    // The capacity is that of the whole buffer, not the room left: 3 of the 9 usable characters
    // are taken, so 6 more fit before the terminator.
    OsStrcat(cat, sizeof cat, "defghijkl");
    EXPECT_STREQ(cat, "abcdefghi");
    OsStrcat(cat, sizeof cat, "more");
    EXPECT_STREQ(cat, "abcdefghi");

    char copy[4];
    OsStrlcpy(copy, sizeof copy, "abcdef");
    EXPECT_STREQ(copy, "abc");
}

TEST(OsStrings, StrncpyKeepsFixedFieldPadding)
{
    char field[8];
    memset(field, 'x', sizeof field);
    OsStrncpy(field, sizeof field, "ab");
    // The explicit length of 8 makes the comparison cover the zeros after "ab"; a C string
    // comparison would stop at the first.
    EXPECT_EQ(std::string(field, sizeof field), std::string("ab\0\0\0\0\0\0", 8));
}

// ---- Sockets ---------------------------------------------------------------

TEST(OsSockets, SelectRefusesDescriptorsAnFdSetCannotHold)
{
    fd_set set;
    FD_ZERO(&set);
    // As with select, the first argument is the highest descriptor plus one, so this stands for
    // descriptor FD_SETSIZE, one past the last that an fd_set can hold.
    EXPECT_EQ(OsSelect(FD_SETSIZE + 1, &set, nullptr, nullptr, 1000), -1);
    EXPECT_EQ(OsGetErrno(), EBADF);
    EXPECT_EQ(OsSelect(0, nullptr, nullptr, nullptr, 1000), 0);
}

TEST(OsSockets, SendToAClosedPeerDoesNotRaiseSigpipe)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    // The default action of SIGPIPE would end the test program here, so reaching the checks is
    // part of the proof.
    EXPECT_EQ(OsSend(pair[0], "x", 1), -1);
    EXPECT_EQ(OsGetErrno(), EPIPE);
    close(pair[0]);
}

TEST(OsSockets, SendNoWaitNeitherBlocksNorRaisesSigpipe)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char block[4096] = {};
    ssize_t n = 0;
    // Nobody reads the other end, so the buffers fill until a send would have to wait.
    while ((n = OsSendNoWait(pair[0], block, sizeof block, nullptr, 0)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(OsGetErrno() == EAGAIN || OsGetErrno() == EWOULDBLOCK);
    close(pair[1]);
    EXPECT_EQ(OsSendNoWait(pair[0], "x", 1, nullptr, 0), -1);
    EXPECT_EQ(OsGetErrno(), EPIPE);
    close(pair[0]);
}

TEST(OsSockets, KeepaliveIntervalFromProc)
{
    constexpr const char* kProcFile = "/proc/sys/net/ipv4/tcp_keepalive_intvl";
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // The file holds seconds and the result is in milliseconds: 75 gives 75000, with or without a
    // line break. Text without a number gives 0.
    const Case cases[] = {{"75", 75000}, {"75\n", 75000}, {"", 0}, {"abc", 0}, {"32767\n", 32767000}};
    for (const Case& c : cases) {
        WriteFile("/tmp/keepalive", c.text);
        // The bind mount lays the test's file over the kernel's entry, since the function takes no
        // path. Without the right to mount, the case is skipped.
        if (mount("/tmp/keepalive", kProcFile, nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot cover " << kProcFile;
        EXPECT_EQ(GetTcpKeepaliveIntervalMs(), c.expected) << '"' << c.text << '"';
        umount(kProcFile);
    }
    mount("tmpfs", "/proc/sys/net/ipv4", "tmpfs", 0, nullptr);  // hides the file
    // An absent file gives 60000, unlike an empty one, which gives 0.
    EXPECT_EQ(GetTcpKeepaliveIntervalMs(), 60000u);
    umount("/proc/sys/net/ipv4");
}

// ---- Commands --------------------------------------------------------------

TEST(OsCommands, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
    // The sh here is the program being run, used to record what it was given. The argument after
    // the script becomes $0, the last three become "$@", and printf repeats its format for each.
    // Another shell in between would have split "a b" and expanded $(id).
    const char* const argv[] = {"sh", "-c", "printf '%s|' \"$@\" > /tmp/args", "sh", "a b", "; reboot", "$(id)", nullptr};
    EXPECT_EQ(OsRunCommand(argv), 0);
    EXPECT_EQ(ReadFile("/tmp/args"), "a b|; reboot|$(id)|");
    // The stand-in log shows that nothing ran reboot.
    EXPECT_EQ(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("reboot"), std::string::npos);
}

TEST(OsCommands, ExitStatusAndFailures)
{
    const char* const fail[] = {"false", nullptr};
    EXPECT_EQ(OsRunCommand(fail), 1);
    const char* const missing[] = {"no-such-program-anywhere", nullptr};
    EXPECT_EQ(OsRunCommand(missing), -1);
    const char* const killed[] = {"sh", "-c", "kill -9 $$", nullptr};
    // A program ended by a signal has no exit status, so the result is -1, as for one that could
    // not be started.
    EXPECT_EQ(OsRunCommand(killed), -1);
    EXPECT_EQ(OsRunCommand(nullptr), -1);
}

TEST(OsCommands, StandInsRecordWhatTheServiceRuns)
{
    const char* const hwclock[] = {"hwclock", "-s", nullptr};
    EXPECT_EQ(OsRunCommand(hwclock), 0);
    EXPECT_NE(ReadFile(getenv("HARTGW_SANDBOX_LOG")).find("hwclock -s\n"), std::string::npos);
}

}  // namespace
