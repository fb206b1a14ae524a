// The version records at the appliance's own paths, with the exact lines they log.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

#include "sandbox.hpp"
#include "updater.h"

namespace {

// Runs GetSysVersionInfo and GetPatchVersionInfo against files written at the appliance's real
// absolute paths. For each call it checks the return value, the code written through the out
// pointer, and the LOG_ERR lines logged since a syslog mark. Each parameterized test removes the
// files, writes only those its case supplies, takes the mark and then calls the reader once, so
// the compared lines belong to that one call. The tables pair each missing or malformed key with
// the exact line the reader logs, and SANDBOX_REQUIRED gates every test because the paths are
// absolute.
const std::string kInfoPath = "/etc.defaults/qeltinfo.conf";
const std::string kVersionPath = "/etc.defaults/VERSION";
const std::string kInfo = "unique=qelt_armada_x31\nos_name=ORW\n";
// Major 4 and minor 1 give the nVersionCode of 401 (4 * 100 + 1) and the build number 7135 that
// the Valid checks expect.
const std::string kVersion = "majorversion=4\nminorversion=1\nbuildphase=2\n"
                             "productversion=4.1.2\nbuildnumber=7135\n";

// What was logged at LOG_ERR since `from`, line numbers written N, so a table can hold the
// exact texts.
std::vector<std::string> ErrLines(size_t from)
{
    // `from` must be a syslog size taken before the call under test; otherwise lines left by
    // earlier tests would be compared as well.
    return sandbox::SyslogSince(from, LOG_ERR, sandbox::Prefix::Numbered);
}

struct SysCase {
    const char *name;
    std::string info;    // "-" = no file
    std::string version; // "-" = no file
    // Expected return of GetSysVersionInfo: 0 on success, -1 on every refusal in the table.
    int result;
    // Expected value written through the code pointer; the test starts it at 0, so 0 also covers a
    // call that writes nothing.
    int code;
    // Exact LOG_ERR lines in order; an empty vector means the call must log nothing at that level.
    std::vector<std::string> logged;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const SysCase &c, std::ostream *os)
{
    *os << c.name;
}

class SysVersionAtRoot : public ::testing::TestWithParam<SysCase> {};

TEST_P(SysVersionAtRoot, CodeAndLogLine)
{
    SANDBOX_REQUIRED();
    const SysCase &c = GetParam();
    // Both files are removed first so that a "-" case really finds none; a failing unlink of an
    // absent file is ignored.
    unlink(kInfoPath.c_str());
    unlink(kVersionPath.c_str());
    if (c.info != "-")
        sandbox::WriteFile(kInfoPath, c.info);
    if (c.version != "-")
        sandbox::WriteFile(kVersionPath, c.version);
    // The mark is taken after the files are written, so only the reader's own lines fall after it.
    const size_t from = sandbox::Syslog().size();
    SYS_VERSION_INFO info{};
    int code = 0;
    // The root "/" is joined to "/etc.defaults/...", which is why the expected lines show
    // "//etc.defaults".
    EXPECT_EQ(GetSysVersionInfo("/", &info, &code), c.result);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(ErrLines(from), c.logged);
    // Fields are checked only on success; the failing cases make no promise about how much of the
    // record was filled.
    if (c.result == 0) {
        EXPECT_STREQ(info.szUnique, "qelt_armada_x31");
        EXPECT_EQ(info.nVersionCode, 401);
        EXPECT_EQ(info.nBuildNumber, 7135);
    }
}

// Every expected line starts with the source name, N in place of the line number, and a space.
const std::string kP = "updater_util.cpp:N ";

// A missing info file fails with code 8 before VERSION is read. Within VERSION the logged key is
// the first one absent: NoMinor's file holds only majorversion, so minor is logged, with code 6. A
// 33-character productversion is logged but the call still returns 0. Invalid logs the raw
// buildnumber text followed by the parsed major and minor ("abc, 0, 5").
INSTANTIATE_TEST_SUITE_P(
    Cases, SysVersionAtRoot,
    ::testing::Values(
        SysCase{"Valid", kInfo, kVersion, 0, 0, {}},
        SysCase{"NoProductIsSilent",
                kInfo,
                "majorversion=4\nminorversion=1\nbuildphase=2\nbuildnumber=7135\n",
                0,
                0,
                {}},
        SysCase{"ProductTooLongIsLogged",
                kInfo,
                "majorversion=4\nminorversion=1\nbuildphase=2\nbuildnumber=7135\nproductversion=" +
                    std::string(33, 'p') + "\n",
                0,
                0,
                {kP + "fail to read porduct version in //etc.defaults/VERSION"}},
        SysCase{"NoInfoFile",
                "-",
                kVersion,
                -1,
                8,
                {kP + "fail to read company in //etc.defaults/qeltinfo.conf"}},
        SysCase{"NoVersionFile",
                kInfo,
                "-",
                -1,
                6,
                {kP + "fail to read major version in //etc.defaults/VERSION"}},
        SysCase{"NoMinor",
                kInfo,
                "majorversion=4\n",
                -1,
                6,
                {kP + "fail to read minor version in //etc.defaults/VERSION"}},
        SysCase{"NoBuildPhase",
                kInfo,
                "majorversion=4\nminorversion=1\n",
                -1,
                6,
                {kP + "fail to read buildphase in //etc.defaults/VERSION"}},
        SysCase{"NoBuildNumber",
                kInfo,
                "majorversion=4\nminorversion=1\nbuildphase=2\n",
                -1,
                6,
                {kP + "fail to read buildnumber in //etc.defaults/VERSION"}},
        SysCase{"Invalid",
                kInfo,
                "majorversion=0\nminorversion=5\nbuildphase=2\nbuildnumber=abc\n",
                -1,
                6,
                {kP + "bad buildnumber or version of system in [/]: abc, 0, 5"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Like SysCase but without an info file: the patch directory holds only VERSION.
struct PatchCase {
    const char *name;
    std::string version; // "-" = no file
    int result;
    int code;
    std::vector<std::string> logged;
};

void PrintTo(const PatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class PatchVersionLog : public ::testing::TestWithParam<PatchCase> {};

// The path appears verbatim in the expected NoFile and Invalid lines.
const std::string kPatchDir = "/volume1/upd@te";
// Head and tail are split so a case can put productversion between them, or drop the tail and lose
// the build number and the four sizes in their order.
const std::string kHead = "unique=x\nmajorversion=4\nminorversion=2\nbuildphase=1\n";
const std::string kTail = "buildnumber=8012\nextractsize=1\npackageextractsize=2\n"
                          "indexdbextractsize=3\nqelthdpackimgextractsize=4\n";

TEST_P(PatchVersionLog, CodeAndLogLine)
{
    SANDBOX_REQUIRED();
    const PatchCase &c = GetParam();
    const std::string path = kPatchDir + "/VERSION";
    // In the "-" case nothing named VERSION exists; an empty file named updater is written in the
    // directory in its place.
    unlink(path.c_str());
    if (c.version != "-")
        sandbox::WriteFile(path, c.version);
    else
        sandbox::WriteFile(kPatchDir + "/updater", "");
    const size_t from = sandbox::Syslog().size();
    PATCH_VERSION_INFO info{};
    int code = 0;
    EXPECT_EQ(GetPatchVersionInfo(kPatchDir.c_str(), &info, &code), c.result);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(ErrLines(from), c.logged);
}

// NoUniqueIsSilent returns code 9 without logging, while the other misses log and give code 7.
// ProductTooLong logs yet returns 0. Invalid logs the build number, major and minor as "0, 0, 5"
// and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchVersionLog,
    ::testing::Values(
        PatchCase{"Valid", kHead + "productversion=4.2.0\n" + kTail, 0, 0, {}},
        PatchCase{"NoFile", "-", -1, 7, {kP + "the file [/volume1/upd@te/VERSION]"}},
        PatchCase{"NoUniqueIsSilent", "majorversion=4\n", -1, 9, {}},
        PatchCase{"NoMajor", "unique=x\n", -1, 7, {kP + "Fail to read new major version"}},
        PatchCase{"NoMinor",
                  "unique=x\nmajorversion=4\n",
                  -1,
                  7,
                  {kP + "Fail to read new minor version"}},
        PatchCase{"NoBuildPhase",
                  "unique=x\nmajorversion=4\nminorversion=2\n",
                  -1,
                  7,
                  {kP + "Fail to read new build phase"}},
        PatchCase{"ProductTooLong",
                  kHead + "productversion=" + std::string(33, 'p') + "\n" + kTail,
                  0,
                  0,
                  {kP + "Fail to read new product version"}},
        PatchCase{"NoBuildNumber", kHead, -1, 7, {kP + "Fail to read new build number"}},
        PatchCase{
            "NoExtractSize", kHead + "buildnumber=1\n", -1, 7, {kP + "Fail to get patch size"}},
        PatchCase{"NoPackageSize",
                  kHead + "buildnumber=1\nextractsize=1\n",
                  -1,
                  7,
                  {kP + "Fail to get package size"}},
        PatchCase{"NoIndexdbSize",
                  kHead + "buildnumber=1\nextractsize=1\npackageextractsize=2\n",
                  -1,
                  7,
                  {kP + "Fail to get indexdb size"}},
        PatchCase{"NoQelthdpackSize",
                  kHead + "buildnumber=1\nextractsize=1\npackageextractsize=2\n"
                          "indexdbextractsize=3\n",
                  -1,
                  7,
                  {kP + "Fail to get qelthdpack size"}},
        PatchCase{"Invalid",
                  "unique=x\nmajorversion=0\nminorversion=5\nbuildphase=1\nbuildnumber=0\n"
                  "extractsize=1\npackageextractsize=2\nindexdbextractsize=3\n"
                  "qelthdpackimgextractsize=4\n",
                  -1,
                  7,
                  {kP + "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 0, 0, "
                        "5"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A root other than "/" is joined without a doubled slash, as the expected path shows. With no
// qeltinfo.conf the call fails with code 8 before VERSION counts.
TEST(VersionRecordsLog, RootOfADiskMountedAtTmpRoot)
{
    SANDBOX_REQUIRED();
    sandbox::WriteFile("/tmpRoot/etc.defaults/VERSION", kVersion);
    unlink("/tmpRoot/etc.defaults/qeltinfo.conf");
    const size_t from = sandbox::Syslog().size();
    SYS_VERSION_INFO info{};
    int code = 0;
    EXPECT_EQ(GetSysVersionInfo("/tmpRoot", &info, &code), -1);
    EXPECT_EQ(code, 8);
    EXPECT_EQ(ErrLines(from),
              std::vector<std::string>{
                  kP + "fail to read company in /tmpRoot/etc.defaults/qeltinfo.conf"});

    // This info file holds only unique, so the "ORW" checked below is the reader's default
    // os_name, not a value read from the file.
    sandbox::WriteFile("/tmpRoot/etc.defaults/qeltinfo.conf", "unique=disk\n");
    code = 0;
    EXPECT_EQ(GetSysVersionInfo("/tmpRoot", &info, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(info.szUnique, "disk");
    EXPECT_STREQ(info.szOsName, "ORW");
    EXPECT_STREQ(info.szProductVersion, "4.1.2");
}

// Each null-argument call returns -1 and logs "bad parameters" once; neither writes the code,
// which stays 0.
TEST(VersionRecordsLog, NullArguments)
{
    SANDBOX_REQUIRED();
    const size_t from = sandbox::Syslog().size();
    int code = 0;
    EXPECT_EQ(GetSysVersionInfo(nullptr, nullptr, &code), -1);
    EXPECT_EQ(GetPatchVersionInfo("/", nullptr, &code), -1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ErrLines(from),
              (std::vector<std::string>{kP + "bad parameters", kP + "bad parameters"}));
}

} // namespace
