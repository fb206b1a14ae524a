#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "qelt.h"

namespace {

// Shared with every other program of the appliance that mounts the boot device.
constexpr key_t kBootSemKey = static_cast<key_t>(0x87222760u);
constexpr char kInstallFlag[] = "/proc/sys/kernel/qelt_install_flag";
constexpr char kBootDev[] = "/dev/qeltboot2";
constexpr char kBootMount[] = "/tmp/bootmnt";
constexpr char kEfiDev[] = "/dev/qeltboot1";
constexpr char kEfiMount[] = "/boot/efi";
constexpr size_t kDevPathMax = 4096;

// Linux leaves the declaration of semctl's fourth argument to the caller.
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// The process that holds the lock, 0 for none. A give-back without a take would lift the
// semaphore above 1 (letting two holders in) and send the kernel an unmatched "0". Kept as a
// pid because a forked child inherits this variable but not the take (SEM_UNDO values are not
// inherited), so it holds nothing.
pid_t gLockHolder = 0;

int SemAdd(int semId, short delta)
{
    struct sembuf op = {0, delta, SEM_UNDO};
    return semop(semId, &op, 1);
}

// Writes one character to the install flag; false with the message logged on failure.
bool WriteInstallFlag(const char *szValue, const char *szWhat)
{
    kit::UniqueFd fd(open(kInstallFlag, O_RDWR));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE__, __LINE__, kInstallFlag);
        return false;
    }
    if (QLIBCProcWrite(fd.get(), szValue, 1) != 1) {
        syslog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", __FILE__, __LINE__, szWhat,
               kInstallFlag);
        return false;
    }
    return true;
}

int LockSet(const char *szDev, const char *szMountPoint, int nOp)
{
    char szPath[kDevPathMax];
    snprintf(szPath, sizeof(szPath), "%s", szDev);
    if (nOp == 1) {
        if (!QELTBootLockAcquire())
            return -1;
        if (QELTBootDeviceMount(szPath, szMountPoint) == 0)
            return 0;
        QELTBootLockRelease();
        return -1;
    }
    // Only what is mounted on the real directory: a link put in its place is not followed.
    // (Its owner is not asked: once mounted, the name shows the mounted file system's root.)
    struct stat st;
    if (lstat(szMountPoint, &st) == 0 && S_ISDIR(st.st_mode))
        umount2(szMountPoint, UMOUNT_NOFOLLOW);
    QELTBootLockRelease();
    return 0;
}

} // namespace

extern "C" int QELTBootSemGet(int *pSemId)
{
    if (!pSemId)
        return 0;
    int semId = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        union semun arg;
        arg.val = 1;
        if (semctl(semId, 0, SETVAL, arg) != 0) {
            // Left at 0, the new set would make every later take wait for ever; removed, the
            // next caller creates it afresh.
            semctl(semId, 0, IPC_RMID);
            return 0;
        }
    } else if (errno == EEXIST) {
        semId = semget(kBootSemKey, 1, 0666);
        if (semId < 0)
            return 0;
    } else {
        return 0;
    }
    *pSemId = semId;
    return 1;
}

extern "C" int QELTBootSemSignal(void)
{
    int semId = -1;
    if (!QELTBootSemGet(&semId)) {
        syslog(LOG_ERR, "QELTBootSemGet fail\n");
        return 0;
    }
    if (SemAdd(semId, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

extern "C" int QELTBootLockAcquire(void)
{
    int semId = -1;
    if (!QELTBootSemGet(&semId)) {
        syslog(LOG_ERR, "QELTBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    // No time limit and no retry after a signal: the caller decides what an interrupted
    // wait means.
    if (SemAdd(semId, -1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (QELTManutilIsUsbBoot() && !WriteInstallFlag("1", "inc")) {
        QELTBootSemSignal();
        return 0;
    }
    gLockHolder = getpid();
    return 1;
}

extern "C" void QELTBootLockRelease(void)
{
    if (gLockHolder != getpid())
        return;
    if (QELTManutilIsUsbBoot())
        WriteInstallFlag("0", "dec");
    if (!QELTBootSemSignal())
        syslog(LOG_ERR, "Signal fail");
    gLockHolder = 0;
}

extern "C" int QELTBootDeviceMount(const char *szDev, const char *szMountPoint)
{
    if (!szDev || !szMountPoint)
        return -1;
    // Its mode set outright: a default ACL on /tmp would override the umask, and a mount point
    // that others may write is not taken.
    if (QLIBCProcExec("/bin/mkdir", "-p", "-m0755", "--", szMountPoint) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", __FILE__, __LINE__);
        return -1;
    }
    // mount follows links: in /tmp the mount point must be a real directory of our own, which
    // nobody else can swap for a link to another directory before the mount lands. One of ours
    // that others may write (left so by an earlier mkdir under a default ACL) is only closed.
    if (kit::SettleFixedDir(szMountPoint, 0755) != 0 || !kit::IsFixedDir(szMountPoint)) {
        struct stat st;
        const int err = lstat(szMountPoint, &st) == 0 && S_ISDIR(st.st_mode) ? EPERM : ENOTDIR;
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", __FILE__, __LINE__,
               szDev, szMountPoint, err);
        return -1;
    }
    if (mount(szDev, szMountPoint, "ext2", MS_SILENT, nullptr) == 0)
        return 0;
    if (errno == EBUSY)
        return -1;
    if (mount(szDev, szMountPoint, "vfat", MS_SILENT, nullptr) == 0)
        return 0;
    if (errno != EBUSY)
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", __FILE__, __LINE__,
               szDev, szMountPoint, errno);
    return -1;
}

extern "C" int QELTBootPartitionLockSet(const char *szDev, int nOp)
{
    return LockSet(szDev ? szDev : kBootDev, kBootMount, nOp);
}

extern "C" int QELTBootPartitionUnlock(void)
{
    return QELTBootPartitionLockSet(nullptr, 1);
}

extern "C" int QELTBootPartitionLock(void)
{
    return QELTBootPartitionLockSet(nullptr, 0);
}

extern "C" int QELTBootEfiPartitionLockSet(int nOp)
{
    return LockSet(kEfiDev, kEfiMount, nOp);
}
