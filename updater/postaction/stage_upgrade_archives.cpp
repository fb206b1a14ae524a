// Staging of the patch's upgrade archives on the data volume: hda1.tgz decompressed by a child
// while the parent reports progress (or moved unchanged), its one-line checksum list, and the
// package directory and two further archives moved beside it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "kit_regular_file.hpp"
#include "kit_text.hpp"
#include "updater.h"

namespace {

constexpr int kStagingFailed = 26;

std::string Quoted(const char *szDir, const char *szName)
{
    return kit::ShellQuote(std::string(szDir) + "/" + szName);
}

// Waits up to one second for the child to change state, so that a child that ends is seen at
// once and a running one still gets a progress record each second. A pidfd when the kernel
// has one; otherwise short naps.
void WaitUpToOneSecond(pid_t pid, int fdPid)
{
    if (fdPid >= 0) {
        struct pollfd pfd = {fdPid, POLLIN, 0};
        (void)poll(&pfd, 1, 1000);
        return;
    }
    for (int i = 0; i < 100; ++i) {
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == pid)
            return;
        struct timespec nap = {0, 10 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
}

// The child: xz writes the tar on the volume. A command ended by a signal (an xz killed by the
// kernel for memory) left a truncated tar and fails. Both files are opened here and handed to
// xz as its standard streams: the archive only when it is a regular file (xz would wait for
// good on a FIFO), the tar under the fixed-name rule (never through a link someone planted in
// a volume root others may write).
[[noreturn]] void Decompress(const char *szSrc, const char *szTar)
{
    const std::string cmd = "/usr/bin/xz -cd";
    kit::UniqueFd fdSrc(kit::OpenRegularFile(szSrc));
    // No tar is made for an archive that is refused.
    kit::UniqueFd fdTar(fdSrc ? kit::OpenFixedName(szTar, O_WRONLY | O_CREAT | O_EXCL, 0666) : -1);
    if (!fdSrc || !fdTar || dup2(fdSrc.get(), STDIN_FILENO) < 0 ||
        dup2(fdTar.get(), STDOUT_FILENO) < 0 || UPDTExecute(cmd.c_str()) < 0) {
        syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", __FILE__, __LINE__, cmd.c_str());
        _exit(1);
    }
    _exit(0);
}

// 0 when the decompressing child exited with status 0; -1 for another status, a signal or a
// wait that failed otherwise than by interruption.
int DecompressAndReport(const char *szSrc, const char *szTar, long long llExtractSize)
{
    syslog(LOG_ERR, "%s:%d Decompress hda1.tgz to QeltUpgrade.tar", __FILE__, __LINE__);
    pid_t pid = QLIBCProcFork();
    if (pid < 0) {
        syslog(LOG_ERR, "%s:%d QLIBCProcFork fail[0x%04X %s:%d]", __FILE__, __LINE__,
               QLIBCErrorGetCode(), QLIBCErrorGetFile() ? QLIBCErrorGetFile() : "",
               QLIBCErrorGetLine());
        return -1;
    }
    if (pid == 0)
        Decompress(szSrc, szTar);

    kit::UniqueFd fdPid(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    long long llSize = 0;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == pid) {
            if (WIFEXITED(status))
                return WEXITSTATUS(status) == 0 ? 0 : -1;
            if (WIFSIGNALED(status))
                return -1;
        }
        struct stat st;
        if (stat(szTar, &st) == 0)
            llSize = static_cast<long long>(st.st_size);
        else if (errno != ENOENT)
            syslog(LOG_ERR, "%s:%d failed to stat %s, err=%m", __FILE__, __LINE__, szTar);
        (void)SetUpdateProgress(UPDATE_PHASE_POST, StagingProgress(llSize, llExtractSize));
        WaitUpToOneSecond(pid, fdPid.get());
    }
}

// The last line cksum prints for szBase, its line end cut; empty when it printed none.
std::string LastCksumLine(const char *szBase)
{
    std::string last;
    FILE *fp = QLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", szBase, nullptr);
    if (!fp) {
        syslog(LOG_ERR, "%s:%d cksum popen failed!", __FILE__, __LINE__);
        return last;
    }
    char *pLine = nullptr;
    size_t cb = 0;
    ssize_t n;
    while ((n = getdelim(&pLine, &cb, '\n', fp)) > 0) {
        if (pLine[n - 1] == '\n')
            pLine[--n] = '\0';
        last.assign(pLine, static_cast<size_t>(n));
    }
    free(pLine);
    (void)QLIBCProcPclose(fp); // only the output counts
    return last;
}

// The one-line checksum list beside the staged archive; 0 or -1 (logged).
int WriteArchiveChecksum(const char *szArchive)
{
    kit::MallocPtr<char> szCwd(getcwd(nullptr, 0));
    if (!szCwd) {
        syslog(LOG_ERR, "%s:%d Failed to getcwd [%m]", __FILE__, __LINE__);
        return -1;
    }
    kit::MallocPtr<char> szCopy1(strdup(szArchive)), szCopy2(strdup(szArchive));
    if (!szCopy1 || !szCopy2) {
        syslog(LOG_ERR, "%s:%d Failed to strdup [%m]", __FILE__, __LINE__);
        return -1;
    }
    char szDir[256], szBase[256];
    kit::CopyField(szDir, dirname(szCopy1.get()));
    kit::CopyField(szBase, basename(szCopy2.get()));
    if (chdir(szDir) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to chdir [%m]", __FILE__, __LINE__);
        return -1;
    }
    if (QLIBCFileExist(szArchive) == 0) {
        syslog(LOG_ERR, "%s:%d %s not exists!", __FILE__, __LINE__, szArchive);
        return -1;
    }
    std::string line = LastCksumLine(szBase);
    // A cksum that printed nothing gives no CRC to record: a list line without one would
    // only fail every later verification.
    if (line.empty())
        return -1;
    int nOffset = -1, nSum = 0, nSize = 0;
    if (QLIBCChecksumSampleGet(szArchive, &nOffset, &nSum, &nSize) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to calculate checksum of %s", __FILE__, __LINE__, szArchive);
        return -1;
    }
    char szList[512];
    std::snprintf(szList, sizeof szList, "%s/checksum.qelt", szDir);
    // Made afresh, as the tar beside it: never written through a link, into another user's
    // file or directory, or into a leftover that someone opened while its mode let them.
    (void)kit::ClearFixedName(szList, false);
    kit::UniqueFd fdList(kit::OpenFixedName(szList, O_WRONLY | O_CREAT | O_EXCL, 0666));
    kit::UniqueFile fpList(fdList ? fdopen(fdList.get(), "w") : nullptr);
    if (fpList)
        fdList.release();
    if (!fpList) {
        syslog(LOG_ERR, "%s:%d Failed to open file %s", __FILE__, __LINE__, szList);
        return -1;
    }
    // The offset code wraps as the 32-bit target computes it, so both builds write one text.
    auto nCode =
        static_cast<int32_t>(static_cast<uint32_t>(nOffset) + static_cast<uint32_t>(nSize));
    char szLine[512];
    int cchLine = std::snprintf(szLine, sizeof szLine, "%s %ld %ld\n", line.c_str(),
                                static_cast<long>(nCode), static_cast<long>(nSum));
    size_t cbLine = cchLine < 0 ? 0 : std::min(static_cast<size_t>(cchLine), sizeof szLine - 1);
    // A list that did not reach the disk whole must not stand as the archive's.
    if (fwrite(szLine, 1, cbLine, fpList.get()) != cbLine) {
        syslog(LOG_ERR, "%s:%d writing unequal bytes to file", __FILE__, __LINE__);
        return -1;
    }
    if (fpList.close() != 0)
        return -1;
    if (chdir(szCwd.get()) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to chdir back to %s [%m]", __FILE__, __LINE__, szCwd.get());
        return -1;
    }
    syslog(LOG_ERR, "%s:%d checksum of %s is written", __FILE__, __LINE__, szArchive);
    return 0;
}

// Moves the source when it exists; a failure is only logged.
void MoveBeside(const char *szSource, const char *szStaged, bool bDirectory)
{
    char szSrc[4096];
    std::snprintf(szSrc, sizeof szSrc, "%s/%s", gszUpdaterDir, szSource);
    if (access(szSrc, F_OK) != 0)
        return;
    // An archive that is not a regular file counts as missing: whoever picks it up would block
    // on it or read without end.
    if (!bDirectory && !kit::IsRegularFile(szSrc))
        return;
    char szOld[4096];
    std::snprintf(szOld, sizeof szOld, "%s/%s", gszVolume, szStaged);
    // A directory left by an earlier run would take the new one inside it.
    if (bDirectory && access(szOld, F_OK) == 0)
        (void)QLIBCProcExec("/bin/rm", "-rf", "--", szOld, nullptr);
    // -T: the name itself is replaced, never a directory or a link's target written into.
    (void)kit::ClearFixedName(szOld, bDirectory);
    std::string cmd =
        "/bin/mv -fT -- " + Quoted(gszUpdaterDir, szSource) + " " + Quoted(gszVolume, szStaged);
    if (UPDTExecute(cmd.c_str()) < 0)
        syslog(LOG_ERR, "%s:%d mv %s to %s/%s fail.", __FILE__, __LINE__, szSource, gszVolume,
               szStaged);
}

void RemoveIfPresent(const char *szDir, const char *szName)
{
    char szPath[4096];
    std::snprintf(szPath, sizeof szPath, "%s/%s", szDir, szName);
    if (access(szPath, F_OK) == 0 && unlink(szPath) != 0)
        syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", __FILE__, __LINE__, szPath);
}

// The four extract sizes in KB, summed exactly: a sum that does not fit in 64 bits counts as
// too large, whatever the order of the sizes.
long long SumExtractSizes(const PATCH_VERSION_INFO &patch)
{
    const long long rgSize[] = {patch.llExtractSize, patch.llPackageExtractSize,
                                patch.llIndexdbExtractSize, patch.llQelthdpackImgExtractSize};
    uint64_t lo = 0; // the sum is hi x 2^64 + lo
    int hi = 0;
    for (long long llSize : rgSize) {
        const uint64_t before = lo;
        lo += static_cast<uint64_t>(llSize);
        hi += (lo < before ? 1 : 0) - (llSize < 0 ? 1 : 0);
    }
    if ((hi == 0 && lo <= INT64_MAX) || (hi == -1 && lo > INT64_MAX))
        return static_cast<long long>(lo);
    return LLONG_MAX;
}

} // namespace

extern "C" int StagingProgress(long long llTarBytes, long long llExtractSize)
{
    // No expected size gives nothing to measure against; a negative value would read as a
    // failure code to the user interface.
    if (llExtractSize <= 0 || llTarBytes < 0)
        return 0;
    long long q = (llTarBytes / 1024) * 100 / llExtractSize;
    if (q > INT32_MAX)
        q = INT32_MAX;
    auto v = static_cast<long long>(0.7 * static_cast<double>(static_cast<int32_t>(q)));
    return static_cast<int>(v < 0 ? 0 : v > 100 ? 100 : v);
}

extern "C" int ShouldDecompress(int bForce, long long llSumKB, int bStatfsOk,
                                unsigned long long ullFreeKB)
{
    if (bForce)
        return 1;
    if (llSumKB <= 0 || !bStatfsOk)
        return 0;
    // Greater than the sum plus 10239, computed without overflow for any sum.
    return ullFreeKB > static_cast<unsigned long long>(llSumKB) &&
           ullFreeKB - static_cast<unsigned long long>(llSumKB) > 10239;
}

extern "C" int StageUpgradeArchives(const PATCH_VERSION_INFO *pPatch, int bDecompress)
{
    char szSrc[4096];
    std::snprintf(szSrc, sizeof szSrc, "%s/%s", gszUpdaterDir, "hda1.tgz");
    if (access(szSrc, F_OK) == 0) {
        bool bExtract = bDecompress != 0;
        if (!bExtract) {
            long long llSum = SumExtractSizes(*pPatch);
            struct statfs st;
            bool bStatfsOk = false;
            unsigned long long ullFreeKB = 0;
            if (llSum <= 0) {
                syslog(LOG_ERR, "%s:%d Bad parameters %lld", __FILE__, __LINE__, llSum);
            } else if (statfs(gszVolume, &st) != 0) {
                syslog(LOG_ERR, "%s:%d Failed to statfs %s [%m]", __FILE__, __LINE__, gszVolume);
            } else {
                bStatfsOk = true;
                ullFreeKB = (static_cast<unsigned long long>(st.f_bsize) *
                             static_cast<unsigned long long>(st.f_bavail)) >>
                            10;
            }
            bExtract = ShouldDecompress(0, llSum, bStatfsOk, ullFreeKB) != 0;
            if (!bExtract && bStatfsOk)
                syslog(LOG_ERR, "%s:%d Require %llu KB > free space %llu KB", __FILE__, __LINE__,
                       static_cast<unsigned long long>(llSum) + 10240, ullFreeKB);
        }

        char szArchive[4096];
        bool bMoved = false;
        int ret;
        if (bExtract) {
            std::snprintf(szArchive, sizeof szArchive, "%s/%s", gszVolume, "QeltUpgrade.tar");
            RemoveIfPresent(gszVolume, "QeltUpgrade.tar.gz");
            // A directory planted at the name would refuse the tar: it makes way like a link.
            ret = kit::ClearFixedName(szArchive, false) == 0
                      ? DecompressAndReport(szSrc, szArchive, pPatch->llExtractSize)
                      : -1;
        } else {
            syslog(LOG_ERR, "%s:%d Move hda1.tgz to %s", __FILE__, __LINE__, "QeltUpgrade.tar.gz");
            std::snprintf(szArchive, sizeof szArchive, "%s/%s", gszVolume, "QeltUpgrade.tar.gz");
            RemoveIfPresent(gszVolume, "QeltUpgrade.tar");
            std::string cmd = "/bin/mv -fT -- " + Quoted(gszUpdaterDir, "hda1.tgz") + " " +
                              Quoted(gszVolume, "QeltUpgrade.tar.gz");
            // An archive that is no regular file fails as a move would: staged, it would hold
            // whoever reads it for good or feed them without end.
            ret = kit::IsRegularFile(szSrc) && kit::ClearFixedName(szArchive, false) == 0
                      ? UPDTExecute(cmd.c_str())
                      : -1;
            if (ret < 0)
                syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", __FILE__, __LINE__, cmd.c_str());
            else
                bMoved = true;
        }
        if (ret == 0 && WriteArchiveChecksum(szArchive) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to write checksum of %s under %s", __FILE__, __LINE__,
                   szArchive, gszVolume);
            ret = -1;
        }
        if (ret != 0) {
            // The moved archive is the patch's only copy: it goes back, so that a retry with the
            // same patch stages it again instead of finding nothing to stage.
            if (bMoved) {
                std::string cmd = "/bin/mv -f -- " + Quoted(gszVolume, "QeltUpgrade.tar.gz") + " " +
                                  Quoted(gszUpdaterDir, "hda1.tgz");
                if (UPDTExecute(cmd.c_str()) < 0)
                    syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", __FILE__, __LINE__, cmd.c_str());
            }
            RemoveUpgradeFiles();
            syslog(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!", __FILE__, __LINE__);
            return kStagingFailed;
        }
    }

    (void)SetUpdateProgress(UPDATE_PHASE_POST, 70);
    MoveBeside("packages", "QeltUpgradePackages", true);
    MoveBeside("indexdb.txz", "QeltUpgradeIndexdb.txz", false);
    MoveBeside("qelthdpack_img.txz", "QeltUpgradeQelthdpackImg.txz", false);
    return 0;
}
