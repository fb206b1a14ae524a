// What a user interface shows before it starts an update: whether the update may go on and what
// the user should know first, in the localized texts that ship beside the program.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <syslog.h>

#include "analysis/intermediate_version.hpp"
#include "common/only_root_may_change.hpp"
#include "kit.hpp"
#include "kit_text.hpp"
#include "qlibc_internal.hpp"
#include "updater.h"

const PRECHECK_PACKAGE gIncompatiblePackages[] = {
    {"MediaIndexer", "Media Indexer"},
    {"VideoStreamer", "Video Streamer"},
    {"MailRelay", "Mail Relay"},
    {nullptr, nullptr},
};

const PRECHECK_PACKAGE gNeverSupportPackages[] = {
    {"AudioJukebox", "Audio Jukebox"},
    {"DownloadManager", "Download Manager"},
    {"WebAlbum", "Web Album"},
    {"LegacyTimeBackup", "Time Backup (legacy)"},
    {"LegacyCloudSync", "Cloud Sync (legacy)"},
    {nullptr, nullptr},
};

namespace {

constexpr const char *kResultFile = "/tmp/customized_reason";
constexpr int kReport = 62;
// A volume with at most this many bytes available endangers the iSCSI LUNs configured on it.
constexpr unsigned long long kEndangeredAvail = 104857600ULL;
// Up to this build an LDAP server cannot stay on an HA cluster through the update.
constexpr int32_t kLastBuildLdapOnHa = 15016;

using Text = char[512];

unsigned ErrCode()
{
    return static_cast<unsigned>(QLIBCErrorGetCode());
}

const char *ErrFile()
{
    const char *szFile = QLIBCErrorGetFile();
    return szFile ? szFile : "";
}

// A code naming a directory of its own; anything else could lead the path out of texts/.
bool LanguageIsPlain(const char *szLanguage)
{
    return std::strchr(szLanguage, '/') == nullptr && std::strcmp(szLanguage, ".") != 0 &&
           std::strcmp(szLanguage, "..") != 0;
}

// The text of szKey, empty (and logged) when it is missing or cannot be read.
void GetText(const char *szTexts, const char *szKey, Text &szText)
{
    std::memset(szText, 0, sizeof szText);
    if (QLIBCFileGetKeyValue(szTexts, szKey, szText, sizeof szText, 0) <= 0) {
        syslog(LOG_ERR, "%s:%d Failed to find key [0x%04X %s:%d]", __FILE__, __LINE__, ErrCode(),
               ErrFile(), QLIBCErrorGetLine());
        szText[0] = '\0';
    }
}

void SetResult(const char *szKey, const char *szValue)
{
    if (QLIBCFileSetKeyValue(kResultFile, szKey, szValue, nullptr) != 1)
        syslog(LOG_ERR, "%s:%d Failed to set key value [0x%04X %s:%d]", __FILE__, __LINE__,
               ErrCode(), ErrFile(), QLIBCErrorGetLine());
}

// The composed texts have fixed sizes; a longer one is cut there.
__attribute__((format(printf, 3, 4))) void Compose(char *szOut, size_t cbOut, const char *szFormat,
                                                   ...)
{
    va_list ap;
    va_start(ap, szFormat);
    if (std::vsnprintf(szOut, cbOut, szFormat, ap) < 0)
        szOut[0] = '\0';
    va_end(ap);
}

// The directory of the start path ("." without a '/'), in a copy the caller owns.
kit::MallocPtr<char> ProgramDir(const char **pszDir)
{
    kit::MallocPtr<char> copy(strdup(gszArgv0));
    if (!copy) {
        syslog(LOG_ERR, "%s:%d Failed to strdup, err=%m", __FILE__, __LINE__);
        return copy;
    }
    *pszDir = dirname(copy.get());
    return copy;
}

// 1 when the file is a regular file with at least one section line, 0 when not, -1 when no list
// could be made to count them.
int HasSections(const char *szConf)
{
    if (QLIBCFileExist(szConf) != 1)
        return 0;
    STR_LIST *pRaw = QLIBCListAlloc(1024);
    if (!pRaw)
        return -1;
    const int nSections = QLIBCFileEnumSection(szConf, &pRaw); // the list may move as it grows
    QLIBCListFree(pRaw);
    return nSections > 0 ? 1 : 0;
}

enum class Step { Pass, Stop };

Step CheckVersion(const char *szTexts, const SYS_VERSION_INFO &sys)
{
    const char *szStep = updt::IntermediateVersion(sys);
    if (!szStep)
        return Step::Pass;
    syslog(LOG_ERR, "%s:%d orgORWVersion=%d", __FILE__, __LINE__, sys.nVersionCode);
    Text szFormat;
    GetText(szTexts, "not_enough_version", szFormat);
    char szVersion[128];
    Compose(szVersion, sizeof szVersion, "%s %s", sys.szOsName, szStep);
    char szReason[4096];
    (void)PreCheckFormatText(szFormat, szVersion, szReason, sizeof szReason);
    (void)QLIBCFileSetKeyValue(kResultFile, "can_continue", "no", nullptr);
    SetResult("reason", szReason);
    if (szReason[0] == '\0')
        return Step::Pass; // nothing to tell the user: the later checks decide
    syslog(LOG_ERR, "%s:%d Version not enough", __FILE__, __LINE__);
    return Step::Stop;
}

Step CheckIscsiVolumes(const char *szTexts)
{
    qlibc::ListOwner pList(QLIBCListAlloc(1024));
    if (!pList.get()) {
        syslog(LOG_ERR, "%s:%d Failed to allocate memory for list. [0x%04X %s:%d]", __FILE__,
               __LINE__, ErrCode(), ErrFile(), QLIBCErrorGetLine());
    } else {
        const FS_PATH_FILTER filter = {"/volume", 1};
        if (QELTFSPathEnum(&filter, pList.addr()) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to enumerate file system path. [0x%04X %s:%d]", __FILE__,
                   __LINE__, ErrCode(), ErrFile(), QLIBCErrorGetLine());
        } else {
            const char *szFull = nullptr;
            bool bNoList = false;
            for (int i = 0; i < pList->nItem && !szFull && !bNoList; ++i) {
                const char *szMount = QLIBCListGet(pList.get(), i);
                if (!szMount || QELTFSGetFsAvailSize(szMount) > kEndangeredAvail)
                    continue;
                for (const char *szConf :
                     {"/@iSCSITrg/iscsi_lun.conf", "/@iSCSI/LUN/iscsi_lun.conf"}) {
                    char szPath[1024];
                    const int n = std::snprintf(szPath, sizeof szPath, "%s%s", szMount, szConf);
                    if (n < 0 || static_cast<size_t>(n) >= sizeof szPath)
                        continue; // a cut path would name another file
                    const int nHas = HasSections(szPath);
                    if (nHas < 0) {
                        syslog(LOG_ERR, "%s:%d Failed to allocate memory for list. [0x%04X %s:%d]",
                               __FILE__, __LINE__, ErrCode(), ErrFile(), QLIBCErrorGetLine());
                        bNoList = true;
                        break;
                    }
                    if (nHas > 0) {
                        szFull = szMount;
                        break;
                    }
                }
            }
            if (!szFull && !bNoList)
                return Step::Pass;
            if (szFull) {
                syslog(LOG_ERR, "%s:%d Out of free space for iSCSI LUN updater. root path: %s",
                       __FILE__, __LINE__, szFull);
                Text szDesc;
                GetText(szTexts, "full_volume_desc", szDesc);
                char szReason[512];
                Compose(szReason, sizeof szReason, "%s<br>[%s]", szDesc, szFull);
                SetResult("can_continue", "no");
                SetResult("reason", szReason);
            }
        }
    }
    syslog(LOG_ERR, "%s:%d Failed to pass free volume space hard check for iSCSI LUN updater.",
           __FILE__, __LINE__);
    return Step::Stop;
}

Step CheckLdapOnHa(const char *szTexts)
{
    if (QELTHAIsRunning() != 1)
        return Step::Pass;
    SYS_VERSION_INFO sys = {};
    int nCode = 0;
    if (GetSysVersionInfo("/", &sys, &nCode) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get system info, errorNum = %d", __FILE__, __LINE__,
               nCode);
    } else {
        if (sys.nBuildNumber > kLastBuildLdapOnHa || QELTServiceIsEnabled("ldap-server") != 1)
            return Step::Pass;
        Text szDesc;
        GetText(szTexts, "ldap_with_torv_desc", szDesc);
        char szReason[512];
        Compose(szReason, sizeof szReason, "%s<br>", szDesc);
        SetResult("can_continue", "no");
        SetResult("reason", szReason);
    }
    syslog(LOG_ERR, "%s:%d Failed to check ldap server enable state.", __FILE__, __LINE__);
    return Step::Stop;
}

// Appends the list item of every package of pTable that is installed and enabled.
void ListPackages(const PRECHECK_PACKAGE *pTable, qlibc::ListOwner &list)
{
    for (const PRECHECK_PACKAGE *pRow = pTable; pRow->szDir; ++pRow) {
        char szMarker[1024];
        const int n =
            std::snprintf(szMarker, sizeof szMarker, "/var/packages/%s/enabled", pRow->szDir);
        if (n < 0 || static_cast<size_t>(n) >= sizeof szMarker || QLIBCFileExist(szMarker) != 1)
            continue;
        char szItem[1024];
        std::snprintf(szItem, sizeof szItem, "<li style=\"list-style-position: inside;\">%s</li>",
                      pRow->szDisplay);
        if (QLIBCListAppend(list.addr(), szItem) < 0)
            syslog(LOG_ERR, "%s:%d Failed to append %s to list", __FILE__, __LINE__, szItem);
    }
}

// The package text (empty when no listed package is installed), or false when the lists
// cannot be made.
bool PackageText(const char *szTexts, char (&szText)[4096])
{
    szText[0] = '\0';
    qlibc::ListOwner pIncompatible(QLIBCListAlloc(512));
    qlibc::ListOwner pNeverSupport(QLIBCListAlloc(512));
    if (!pIncompatible.get() || !pNeverSupport.get()) {
        syslog(LOG_ERR, "%s:%d Failed to allocate list", __FILE__, __LINE__);
        return false;
    }
    ListPackages(gIncompatiblePackages, pIncompatible);
    ListPackages(gNeverSupportPackages, pNeverSupport);
    const bool bIncompatible = pIncompatible->nItem > 0;
    const bool bNeverSupport = pNeverSupport->nItem > 0;
    if (!bIncompatible && !bNeverSupport)
        return true;

    Text szIncompatibleDesc, szNeverSupportDesc;
    GetText(szTexts, "incompatible_desc", szIncompatibleDesc);
    GetText(szTexts, "never_support_desc", szNeverSupportDesc);
    // On overflow the joins keep the whole items that fitted.
    char szIncompatible[2048], szNeverSupport[2048];
    if (QLIBCListDump2Str(pIncompatible.get(), "", szIncompatible, sizeof szIncompatible) < 0)
        syslog(LOG_ERR, "%s:%d Failed to dump incompatible list to string", __FILE__, __LINE__);
    if (QLIBCListDump2Str(pNeverSupport.get(), "", szNeverSupport, sizeof szNeverSupport) < 0)
        syslog(LOG_ERR, "%s:%d Failed to dump never_support list to string", __FILE__, __LINE__);
    if (bIncompatible && bNeverSupport)
        Compose(szText, sizeof szText, "%s%s<br>%s%s<br>", szIncompatibleDesc, szIncompatible,
                szNeverSupportDesc, szNeverSupport);
    else if (bIncompatible)
        Compose(szText, sizeof szText, "%s%s<br>", szIncompatibleDesc, szIncompatible);
    else
        Compose(szText, sizeof szText, "%s%s<br>", szNeverSupportDesc, szNeverSupport);
    return true;
}

// The full-volume text when no internal volume has room for the package archive (empty when
// one has), or false when the patch record beside the program cannot be read.
bool RoomText(const char *szDir, const char *szTexts, char (&szText)[512])
{
    szText[0] = '\0';
    PATCH_VERSION_INFO patch = {};
    int nCode = 0;
    if (GetPatchVersionInfo(szDir, &patch, &nCode) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get patch info, errorNum = %d", __FILE__, __LINE__, nCode);
        return false;
    }
    // A volume list that cannot be made counts as no room.
    if (CheckPackageSize("CheckPackageSizeFullVolume", patch.llPackageExtractSize, 0) == 0)
        return true;
    Text szDesc;
    GetText(szTexts, "full_volume_desc", szDesc);
    Compose(szText, sizeof szText, "%s<br>", szDesc);
    return true;
}

} // namespace

extern "C" size_t PreCheckFormatText(const char *szText, const char *szArg, char *szOut,
                                     size_t cbOut)
{
    std::string out;
    bool bSubstituted = false;
    for (const char *p = szText ? szText : ""; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else if (p[0] == '%' && p[1] == 's' && !bSubstituted) {
            out += szArg ? szArg : "";
            bSubstituted = true;
            ++p;
        } else {
            out += *p;
        }
    }
    if (szOut && cbOut > 0)
        kit::CopyField(szOut, cbOut, out);
    return out.size();
}

extern "C" int UpdatePreCheck(void)
{
    // A passive node of an HA cluster is updated through its active peer.
    if (QELTHAIsRunning() == 1 && QELTHAIsActive() == 0)
        return 0;

    const char *szDir = nullptr;
    kit::MallocPtr<char> dirCopy = ProgramDir(&szDir);
    if (!dirCopy)
        return kReport;
    (void)std::remove(kResultFile);
    // Its texts are shown to the user (one is a format) and its patch record is read: only from
    // a directory that root alone may change, reached by its real path so that no link swapped
    // after the check leads elsewhere. One that cannot be resolved has no texts to read.
    const kit::MallocPtr<char> realDir(realpath(szDir, nullptr));
    if (realDir) {
        if (!updt::OnlyRootMayChange(realDir.get()))
            return kReport;
        szDir = realDir.get();
    }
    char szTexts[1024];
    const int n = std::snprintf(szTexts, sizeof szTexts, "%s/texts/%s/strings", szDir, gszLanguage);
    const bool bUsable =
        n >= 0 && static_cast<size_t>(n) < sizeof szTexts && LanguageIsPlain(gszLanguage);
    if (!bUsable || QLIBCFileExist(szTexts) != 1 || !realDir) {
        syslog(LOG_ERR, "%s:%d Failed to get strings! %s[0x%04X %s:%d]", __FILE__, __LINE__,
               szTexts, ErrCode(), ErrFile(), QLIBCErrorGetLine());
        return kReport;
    }

    SYS_VERSION_INFO sys = {};
    int nCode = 0;
    if (GetSysVersionInfo("/", &sys, &nCode) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to get system info, errorNum = %d", __FILE__, __LINE__,
               nCode);
        syslog(LOG_ERR, "%s:%d Failed to parse version to update", __FILE__, __LINE__);
        return kReport;
    }

    // The hard checks: any of them stops the update.
    if (CheckVersion(szTexts, sys) == Step::Stop || CheckIscsiVolumes(szTexts) == Step::Stop ||
        CheckLdapOnHa(szTexts) == Step::Stop)
        return kReport;

    // The soft checks: what the user should know before going on.
    char szPackages[4096];
    char szFullVolume[512];
    if (!PackageText(szTexts, szPackages) || !RoomText(szDir, szTexts, szFullVolume)) {
        syslog(LOG_ERR, "%s:%d soft check failed", __FILE__, __LINE__);
        return kReport;
    }
    char szReason[4096] = "";
    if (szPackages[0] != '\0' || szFullVolume[0] != '\0')
        Compose(szReason, sizeof szReason, "%s%s", szPackages, szFullVolume);
    SetResult("can_continue", "yes");
    SetResult("reason", szReason);
    if (szReason[0] == '\0')
        return 0;
    syslog(LOG_ERR, "%s:%d Inform user or block update flow", __FILE__, __LINE__);
    return kReport;
}
