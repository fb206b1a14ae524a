// The copy of the patch's system files, with their checksum lines, to the root partition, so
// that the system can later be moved and the copy verified with -a.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "common/exit_status.hpp"
#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "kit_regular_file.hpp"
#include "updater.h"

namespace {

constexpr const char *kRootMount = "/tmpRoot";
constexpr const char *kDest = "/tmpRoot/.qelt/patch";
constexpr const char *kDestList = "/tmpRoot/.qelt/patch/checksum.qelt";
constexpr const char *kRecoverList = "/tmp/checksum.qelt.recover";
constexpr int kCopyFlags = 0xAB;

// Room on /tmpRoot for the listed files; only ever logged, never a reason to stop.
void CheckRoom(const struct statfs &st, char rgszFiles[][64], int nFiles)
{
    long long llRoom = static_cast<long long>(st.f_bsize) * static_cast<long long>(st.f_bavail);
    for (int i = 0; i < nFiles; ++i) {
        struct stat sb;
        if (stat(rgszFiles[i], &sb) != 0) {
            syslog(LOG_ERR, "%s:%d can't stat file %s", __FILE__, __LINE__, rgszFiles[i]);
            return;
        }
        llRoom -= static_cast<long long>(sb.st_blocks) * 512;
    }
    if (llRoom < 0)
        syslog(LOG_ERR, "%s:%d not enough space.", __FILE__, __LINE__);
}

// The lines of the patch's list that match szName as a case-insensitive pattern, appended to
// fdOut. grep runs without a shell and "-e" keeps a name that begins with "-" a pattern. Its
// exit status (1 when no line matched), or -1 when it could not be run or its output not kept.
int AppendMatchingLines(const char *szName, int fdOut)
{
    // grep would wait for good on a FIFO and read a device without end; 2 is its own status
    // for a list it cannot read.
    if (!kit::IsRegularFile("checksum.qelt"))
        return 2;
    FILE *fp = QLIBCProcPopen("/bin/grep", "r", "-i", "-e", szName, "checksum.qelt", nullptr);
    if (!fp)
        return -1;
    bool bKept = true;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
        for (size_t done = 0; bKept && done < n;) {
            ssize_t w = write(fdOut, buf + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                bKept = false;
            else
                done += static_cast<size_t>(w);
        }
    }
    int status = QLIBCProcPclose(fp);
    if (status < 0 || !bKept)
        return -1;
    return updt::ExitStatusOf(status);
}

// One copy made with the documented child actions; a name that begins with "-" is passed as
// "./name" so that cp never reads it as an option.
int CopyFile(const char *szOpts, const char *szName, const char *szDest)
{
    // Listed as a regular file, but it may have been swapped since: cp would block on a FIFO.
    if (!kit::IsRegularFile(szName))
        return -1;
    std::string name = szName[0] == '-' ? std::string("./") + szName : std::string(szName);
    return QLIBCProcExecl("/bin/cp", kCopyFlags, szOpts, name.c_str(), szDest, nullptr);
}

// Steps 1 to 9 of the copy: 0 when every file and the collected list were copied.
int CopyToRoot(const char *szDest)
{
    char rgszFiles[32][64] = {};
    int nFiles = 0;
    if (QLIBCSystemPatchFileGet(".", rgszFiles, sizeof rgszFiles, &nFiles) < 0) {
        syslog(LOG_ERR, "%s:%d fail to get system patch file names", __FILE__, __LINE__);
        return -1;
    }
    char szDev[32] = {};
    (void)QELTDiskSysDevicePathGet(szDev, sizeof szDev); // cannot fail with a buffer
    if (UPDTMountRootPartition(szDev) != 0) {
        syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", __FILE__, __LINE__, kRootMount);
        return -1;
    }
    struct statfs st;
    if (statfs(kRootMount, &st) != 0) {
        syslog(LOG_ERR, "%s:%d failed to statfs %s", __FILE__, __LINE__, kRootMount);
        syslog(LOG_ERR, "%s:%d not enough space for backup qelt image.", __FILE__, __LINE__);
        return -1;
    }
    CheckRoom(st, rgszFiles, nFiles);

    int status = system("/bin/rm -rf /tmpRoot/.qelt/patch");
    if (status != 0)
        syslog(LOG_ERR, "%s:%d fail to clear qelt boot folder (%s). WEXITSTATUS()=%d", __FILE__,
               __LINE__, szDest, WEXITSTATUS(status));
    status = system("/bin/mkdir -p /tmpRoot/.qelt/patch");
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d fail to create qelt boot folder (%s). WEXITSTATUS()=%d", __FILE__,
               __LINE__, szDest, WEXITSTATUS(status));
        syslog(LOG_ERR, "%s:%d fail to make qelt boot folder (%s).", __FILE__, __LINE__, szDest);
        return -1;
    }
    // Under a default ACL on the root partition mkdir ignores the umask, and the copies made
    // below would take that ACL's entries; a leftover may have been left open: either would hand
    // others write on the copy that -a later trusts.
    if (kit::SettleFixedDir("/tmpRoot/.qelt", 0755) != 0 ||
        kit::SettleFixedDir("/tmpRoot/.qelt/patch", 0755) != 0) {
        syslog(LOG_ERR, "%s:%d fail to make qelt boot folder (%s).", __FILE__, __LINE__, szDest);
        return -1;
    }

    // A fixed name in /tmp: whatever stands there is removed, and the list is made afresh on the
    // first lines collected, without following a link, so nobody else's file receives them.
    (void)unlink(kRecoverList);
    kit::UniqueFd fdList;

    bool bCopied = true;
    for (int i = 0; i < nFiles && bCopied; ++i) {
        if (CopyFile("-f", rgszFiles[i], szDest) != 0) {
            syslog(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s)", __FILE__,
                   __LINE__, rgszFiles[i], szDest);
            bCopied = false;
            break;
        }
        if (!fdList)
            fdList.reset(
                kit::OpenFixedName(kRecoverList, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0644));
        int ret = fdList ? AppendMatchingLines(rgszFiles[i], fdList.get()) : -1;
        if (ret != 0) {
            syslog(LOG_ERR, "%s:%d failed to get checksum, file(%s), Error[%d]", __FILE__, __LINE__,
                   rgszFiles[i], ret);
            bCopied = false;
        }
    }
    // With no file listed nothing was collected and the list was never made: the step fails as
    // an empty copy must, without copying what another user may have put at the fixed name.
    const bool bListMade = static_cast<bool>(fdList);
    if (bCopied && fdList.close() != 0)
        bCopied = false;
    if (bCopied) {
        if (!bListMade ||
            QLIBCProcExecl("/bin/cp", kCopyFlags, "-af", kRecoverList, kDestList, nullptr) != 0) {
            syslog(LOG_ERR, "%s:%d failed to update recover patch checksum", __FILE__, __LINE__);
            bCopied = false;
        }
    }
    // The umount that follows may be forced or fail: the copy is on the medium first, or a cut
    // would leave no copy that -a can verify.
    if (bCopied && !kit::SyncFileSystemOf(szDest)) {
        syslog(LOG_ERR, "%s:%d fail to sync %s, errno = %d", __FILE__, __LINE__, szDest, errno);
        bCopied = false;
    }
    if (!bCopied) {
        syslog(LOG_ERR, "%s:%d fail to back up image to %s", __FILE__, __LINE__, szDest);
        return -1;
    }
    syslog(LOG_ERR, "%s:%d successfully backup image for System Migration in path (%s).", __FILE__,
           __LINE__, szDest);
    return 0;
}

} // namespace

extern "C" int SystemMigrationCopy(void)
{
    int ret = CopyToRoot(kDest);
    (void)UPDTUmount(kRootMount); // also when the mount was never made; its result is not used
    if (ret == 0)
        return 0;
    if (QLIBCConfSupportDualHead()) {
        syslog(LOG_ERR, "%s:%d Failed to backup image", __FILE__, __LINE__);
        return 61;
    }
    return -1;
}
