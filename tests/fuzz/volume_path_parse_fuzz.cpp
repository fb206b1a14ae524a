// Volume paths come from the command line and from the mount table. What the parser classifies,
// written back as "<prefix><number>", must classify the same, and so must any path under it;
// a root, looked up again (alone or with a path under it), must give itself. Refusals leave the
// record as it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "qelt.h"

namespace {

constexpr int kUntouched = 0x5A5A5A5A;

// Longest first: a path belongs to the longest of these that begins it.
struct Prefix {
    const char *szText;
    int volType;
};
constexpr Prefix kPrefixes[] = {
    {"/volumeGluster", VOLUME_TYPE_GLUSTER}, {"/volumeSATA", VOLUME_TYPE_SATA},
    {"/volumeUSB", VOLUME_TYPE_USB},         {"/volumeX", VOLUME_TYPE_X},
    {"/volume", VOLUME_TYPE_INTERNAL},
};

void Require(bool ok, const char *szWhat, const std::string &path)
{
    if (ok)
        return;
    std::fprintf(stderr, "volume path oracle: %s: \"%s\"\n", szWhat, path.c_str());
    __builtin_trap();
}

// The prefix of the longest row that begins the path, or nullptr.
const Prefix *LongestPrefix(const std::string &path)
{
    for (const Prefix &row : kPrefixes)
        if (path.starts_with(row.szText))
            return &row;
    return nullptr;
}

const char *PrefixOf(int volType)
{
    for (const Prefix &row : kPrefixes)
        if (row.volType == volType)
            return row.szText;
    return nullptr;
}

bool SameInfo(const VOLUME_PATH_INFO &a, const VOLUME_PATH_INFO &b)
{
    return a.volNumber == b.volNumber && a.volType == b.volType;
}

// 1 and the record, or 0 with the record checked untouched.
int Parse(const std::string &path, VOLUME_PATH_INFO &info)
{
    info = {kUntouched, kUntouched};
    const int r = QELTVolumePathParse(path.c_str(), &info);
    Require(r == 0 || r == 1, "parse answers neither 0 nor 1", path);
    if (r == 0)
        Require(info.volNumber == kUntouched && info.volType == kUntouched,
                "refused parse wrote the record", path);
    return r;
}

void CheckParse(const std::string &path)
{
    VOLUME_PATH_INFO info;
    if (Parse(path, info) != 1)
        return;
    const Prefix *longest = LongestPrefix(path);
    Require(longest && longest->volType == info.volType, "type is not that of the longest prefix",
            path);

    const std::string volume = std::string(longest->szText) + std::to_string(info.volNumber);
    for (const std::string &again : {volume, volume + "/", volume + "/share/x"}) {
        VOLUME_PATH_INFO back;
        Require(Parse(again, back) == 1 && SameInfo(back, info),
                "formatted volume does not parse back", path);
    }
}

// 0 and the root, or -1 with the record checked unwritten.
int RootGet(const std::string &path, VOLUME_ROOT_INFO &root)
{
    std::memset(&root, 'Z', sizeof root);
    const int r = QELTVolumePathRootGet(path.c_str(), &root);
    Require(r == 0 || r == -1, "root lookup answers neither 0 nor -1", path);
    if (r == -1) {
        VOLUME_ROOT_INFO unwritten;
        std::memset(&unwritten, 'Z', sizeof unwritten);
        Require(std::memcmp(&root, &unwritten, sizeof root) == 0, "failed root lookup wrote", path);
        return r;
    }
    Require(std::memchr(root.szRootPath, '\0', sizeof root.szRootPath) != nullptr,
            "root does not fit its field", path);
    const char *szPrefix = PrefixOf(root.volType);
    const Prefix *longest = LongestPrefix(root.szRootPath);
    Require(szPrefix && longest && longest->volType == root.volType,
            "root's type is not that of its prefix", path);
    return r;
}

void CheckRoot(const std::string &path)
{
    VOLUME_ROOT_INFO root;
    if (RootGet(path, root) != 0)
        return;
    const std::string rootPath = root.szRootPath;
    for (const std::string &again : {rootPath, rootPath + "/", rootPath + "/dir/file"}) {
        VOLUME_ROOT_INFO back;
        Require(RootGet(again, back) == 0 && rootPath == back.szRootPath &&
                    back.volType == root.volType,
                "root does not look up as itself", path);
    }

    // Both read the volume number the same way, so the root lies on the path's volume.
    VOLUME_PATH_INFO info, rootInfo;
    if (Parse(path, info) == 1)
        Require(Parse(rootPath, rootInfo) == 1 && SameInfo(rootInfo, info),
                "root lies on another volume than its path", path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The functions see C strings: the text up to the first NUL.
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string path = input.substr(0, input.find('\0'));
    CheckParse(path);
    CheckRoot(path);
    return 0;
}
