// Creates what the web interface creates before the gateway service starts:
// the configuration-file semaphore, keyed on its lock file, with value 1,
// owned by the web interface's group.
#include <grp.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kConfigLockFile = "/usr/tolqlog/XMLSEMAPHORE.FILE";
constexpr int kProjectId = 74;

union SemCtlArg {
    int val;
    semid_ds* buf;
};

int Fail(const char* what)
{
    fprintf(stderr, "wbmsim-setup: %s: %s\n", what, strerror(errno));
    return 1;
}

}  // namespace

int main()
{
    key_t key = ftok(kConfigLockFile, kProjectId);
    if (key == -1) return Fail("ftok");
    int id = semget(key, 1, IPC_CREAT | 0660);
    if (id == -1) return Fail("semget");
    if (const group* web = getgrnam(HARTGW_WEB_GROUP)) {
        semid_ds ds{};
        SemCtlArg arg{};
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) == 0) {
            ds.sem_perm.gid = web->gr_gid;
            semctl(id, 0, IPC_SET, arg);
        }
    }
    SemCtlArg value{};
    value.val = 1;
    if (semctl(id, 0, SETVAL, value) == -1) return Fail("semctl SETVAL");
    return 0;
}
