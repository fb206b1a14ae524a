// The version records read from fixture files under a temporary root or patch directory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "testkit.hpp"
#include "updater.h"

namespace {

// Reads system and patch version records from fixture files in temporary directories and checks
// the return value, the code written and each filled field, without the appliance sandbox. SysRoot
// and testkit::TempDir lay out a root or a patch directory, and each parameterized case names the
// files present and their text. The tables cover quoted values, the version-code arithmetic,
// numeric prefixes, length limits and defaults. Separate tests cover null arguments and paths too
// long for the reader's buffers, where a cut path could name a different file.
const std::string kInfo = "unique=\"qelt_armada_x31\"\nos_name=ORW2\n";
// The values are quoted and buildphase is "GM". The Valid case still expects 401, 7135 and the
// product "4.1.2", so the quotes are stripped and buildphase need not be numeric.
const std::string kVersion = "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"GM\"\n"
                             "productversion=\"4.1.2\"\nbuildnumber=\"7135\"\n";

// A system root: <root>/etc.defaults with the two files (a missing text leaves the file out).
struct SysRoot {
    testkit::TempDir dir;
    SysRoot(const char *info, const char *version)
    {
        // etc.defaults is created even when neither file is written, so the missing-file cases
        // meet a missing file rather than a missing directory.
        std::filesystem::create_directories(dir.path() / "etc.defaults");
        if (info)
            testkit::WriteFile(dir.file("etc.defaults/qeltinfo.conf"), info);
        if (version)
            testkit::WriteFile(dir.file("etc.defaults/VERSION"), version);
    }
};

struct SysCase {
    const char *name;
    std::string info;    // "-" = no file
    std::string version; // "-" = no file
    int result;
    int code; // 0: not written
    // The expected fields below are compared only when product is non-null; a nullptr product
    // marks a case whose record is not checked.
    int versionCode;
    int buildNumber;
    const char *product;
    const char *osName;
};

void PrintTo(const SysCase &c, std::ostream *os)
{
    *os << c.name;
}

// Maps the "-" marker to nullptr so SysRoot leaves that file out; the returned pointer points into
// `s` and is valid only while `s` lives.
const char *Or(const std::string &s)
{
    return s == "-" ? nullptr : s.c_str();
}

class SysVersion : public ::testing::TestWithParam<SysCase> {};

TEST_P(SysVersion, ReadsRecordAndCode)
{
    const SysCase &c = GetParam();
    SysRoot root(Or(c.info), Or(c.version));
    SYS_VERSION_INFO info;
    // Zeroed so string fields the reader never fills compare equal to "".
    std::memset(&info, 0, sizeof info);
    int code = 0;
    EXPECT_EQ(GetSysVersionInfo(root.dir.path().c_str(), &info, &code), c.result);
    EXPECT_EQ(code, c.code);
    if (c.product) { // the record was filled
        EXPECT_EQ(info.nVersionCode, c.versionCode);
        EXPECT_EQ(info.nBuildNumber, c.buildNumber);
        EXPECT_STREQ(info.szProductVersion, c.product);
        EXPECT_STREQ(info.szOsName, c.osName);
        EXPECT_STREQ(info.szUnique, "qelt_armada_x31");
    }
}

// A complete VERSION without productversion; the cases that use it expect an empty product and
// still a return of 0.
const std::string kNoProduct = "majorversion=4\nminorversion=1\nbuildphase=0\nbuildnumber=7135\n";
// Fixes buildphase at 1 and leaves out productversion, so only the major, minor and build number
// vary between cases.
std::string Ver(const char *major, const char *minor, const char *build)
{
    return std::string("majorversion=") + major + "\nminorversion=" + minor +
           "\nbuildphase=1\nbuildnumber=" + build + "\n";
}

// The expected codes follow major * 100 + minor % 100 with C++'s truncating remainder: 4 and 123
// give 423, 4 and -5 give 395, and 0 and 199 give 99. The code must exceed 99 and the build number
// must be nonzero, while -3 passes. Numbers take their leading digits after blanks and a sign, so
// " +4x" is 4, "12abc" is 12 and "abc" is 0. productversion fits at 32 characters and is left
// empty at 33. A long or missing os_name becomes "ORW", but an empty quoted one stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SysVersion,
    ::testing::Values(
        SysCase{"Valid", kInfo, kVersion, 0, 0, 401, 7135, "4.1.2", "ORW2"},
        SysCase{"OneNinetyNineIsValid", kInfo, Ver("1", "99", "1"), 0, 0, 199, 1, "", "ORW2"},
        SysCase{"VersionCodeTooSmall", kInfo, Ver("0", "5", "1"), -1, 6, 5, 1, "", "ORW2"},
        // The code must be above 99; only the minor's remainder by 100 counts.
        SysCase{"VersionCode99IsRefused", kInfo, Ver("0", "99", "1"), -1, 6, 99, 1, "", "ORW2"},
        SysCase{"VersionCode100IsValid", kInfo, Ver("1", "0", "1"), 0, 0, 100, 1, "", "ORW2"},
        SysCase{"Minor199Gives99", kInfo, Ver("0", "199", "1"), -1, 6, 99, 1, "", "ORW2"},
        SysCase{"Minor100Gives0", kInfo, Ver("0", "100", "1"), -1, 6, 0, 1, "", "ORW2"},
        SysCase{"Minor100WithMajor1Gives100", kInfo, Ver("1", "100", "1"), 0, 0, 100, 1, "",
                "ORW2"},
        SysCase{"MinorAboveHundred", kInfo, Ver("4", "123", "1"), 0, 0, 423, 1, "", "ORW2"},
        SysCase{"NegativeMinor", kInfo, Ver("4", "-5", "1"), 0, 0, 395, 1, "", "ORW2"},
        SysCase{"BuildNumberZero", kInfo, Ver("4", "1", "0"), -1, 6, 401, 0, "", "ORW2"},
        SysCase{"BuildNumberNoDigits", kInfo, Ver("4", "1", "abc"), -1, 6, 401, 0, "", "ORW2"},
        SysCase{"NegativeBuildNumberIsValid", kInfo, Ver("4", "1", "-3"), 0, 0, 401, -3, "",
                "ORW2"},
        SysCase{"DigitsThenLetters", kInfo, Ver(" +4x", "1", "12abc"), 0, 0, 401, 12, "", "ORW2"},
        SysCase{"NoProductIsSilentAndValid", kInfo, kNoProduct, 0, 0, 401, 7135, "", "ORW2"},
        SysCase{"ProductTooLong", kInfo, kNoProduct + "productversion=" + std::string(33, 'p'), 0,
                0, 401, 7135, "", "ORW2"},
        SysCase{"ProductLongestFits", kInfo, kNoProduct + "productversion=" + std::string(32, 'p'),
                0, 0, 401, 7135, "pppppppppppppppppppppppppppppppp", "ORW2"},
        SysCase{"OsNameTooLongIsORW", "unique=qelt_armada_x31\nos_name=123456789\n", kNoProduct, 0,
                0, 401, 7135, "", "ORW"},
        SysCase{"OsNameMissingIsORW", "unique=qelt_armada_x31\n", kNoProduct, 0, 0, 401, 7135, "",
                "ORW"},
        SysCase{"OsNameEmptyIsEmpty", "unique=qelt_armada_x31\nos_name=\"\"\n", kNoProduct, 0, 0,
                401, 7135, "", ""},
        SysCase{"FirstLineOfAKeyCounts", kInfo, "majorversion=4\nmajorversion=9\n" + kNoProduct, 0,
                0, 401, 7135, "", "ORW2"},
        SysCase{"NoInfoFileBeforeVersion", "-", "-", -1, 8, 0, 0, nullptr, nullptr},
        SysCase{"UniqueTooLong", "unique=" + std::string(129, 'u') + "\n", kVersion, -1, 8, 0, 0,
                nullptr, nullptr},
        SysCase{"NoVersionFile", kInfo, "-", -1, 6, 0, 0, nullptr, nullptr},
        SysCase{"MajorWithoutValue", kInfo, "majorversion=\n" + kNoProduct, -1, 6, 0, 0, nullptr,
                nullptr},
        SysCase{"MajorTooLong", kInfo, "majorversion=12345\n" + kNoProduct, -1, 6, 0, 0, nullptr,
                nullptr},
        SysCase{"NoMinor", kInfo, "majorversion=4\nbuildphase=1\nbuildnumber=1\n", -1, 6, 0, 0,
                nullptr, nullptr},
        SysCase{"NoBuildPhase", kInfo, "majorversion=4\nminorversion=1\nbuildnumber=1\n", -1, 6, 0,
                0, nullptr, nullptr},
        SysCase{"NoBuildNumber", kInfo, "majorversion=4\nminorversion=1\nbuildphase=1\n", -1, 6, 0,
                0, nullptr, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// A null root or record returns -1 and leaves the code at 42; a null code pointer also gives -1.
TEST(SysVersionRefuses, NullArgumentsWriteNoCode)
{
    SYS_VERSION_INFO info{};
    int code = 42;
    EXPECT_EQ(GetSysVersionInfo(nullptr, &info, &code), -1);
    EXPECT_EQ(GetSysVersionInfo("/", nullptr, &code), -1);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(GetSysVersionInfo("/", &info, nullptr), -1);
}

TEST(SysVersionRefuses, RootTooLongForThePath)
{
    // The path "<root>//etc.defaults/qeltinfo.conf" must not be cut into another file's name.
    SysRoot root(kInfo.c_str(), kVersion.c_str());
    // Each "/." names the same directory, so only the length grows, to at least 110 characters.
    // The call is expected to refuse with code 6 rather than open a shortened path.
    std::string longRoot = root.dir.path().string();
    while (longRoot.size() < 110)
        longRoot += "/.";
    SYS_VERSION_INFO info{};
    int code = 0;
    EXPECT_EQ(GetSysVersionInfo(longRoot.c_str(), &info, &code), -1);
    EXPECT_EQ(code, 6);
}

// A patch directory with its VERSION file.
struct PatchCase {
    const char *name;
    std::string version; // "-" = no file, "dir" = a directory named VERSION
    // Bits applied with chmod after writing; unused for "-" and "dir".
    mode_t mode;
    int result;
    int code;
    int versionCode;
    long long extract;
    long long package;
    const char *product;
};

void PrintTo(const PatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class PatchVersion : public ::testing::TestWithParam<PatchCase> {};

// Major 4 and minor 2 give the expected version code 402.
const std::string kPatchHead = "unique=qelt_armada_x31\nmajorversion=4\nminorversion=2\n"
                               "buildphase=1\nproductversion=4.2.0\nbuildnumber=8012\n";
// All four size keys in the order the reader asks for them; dropping the last one gives the
// NoQelthdpackSize case.
const std::string kSizes = "extractsize=1024\npackageextractsize=2048\nindexdbextractsize=3\n"
                           "qelthdpackimgextractsize=4\n";

// Builds a full VERSION, sizes included, in which only the major and minor vary.
std::string PatchVer(const char *major, const char *minor)
{
    return std::string("unique=qelt_armada_x31\nmajorversion=") + major +
           "\nminorversion=" + minor + "\nbuildphase=1\nbuildnumber=1\n" + kSizes;
}

TEST_P(PatchVersion, ReadsRecordAndCode)
{
    const PatchCase &c = GetParam();
    testkit::TempDir dir;
    if (c.version == "dir")
        ASSERT_EQ(mkdir(dir.file("VERSION").c_str(), 0755), 0);
    else if (c.version != "-") {
        testkit::WriteFile(dir.file("VERSION"), c.version);
        // chmod runs after the write, so a mode without the owner-read bit does not stop the
        // fixture from being written.
        ASSERT_EQ(chmod(dir.file("VERSION").c_str(), c.mode), 0);
    }
    PATCH_VERSION_INFO info;
    std::memset(&info, 0, sizeof info);
    int code = 0;
    EXPECT_EQ(GetPatchVersionInfo(dir.path().c_str(), &info, &code), c.result);
    EXPECT_EQ(code, c.code);
    // Fields are also checked on a refusal that expects a version code, because an invalid version
    // is refused only after the whole record, sizes included, has been read.
    if (c.result == 0 || c.versionCode != 0) {
        EXPECT_STREQ(info.szUnique, "qelt_armada_x31");
        EXPECT_EQ(info.nVersionCode, c.versionCode);
        EXPECT_EQ(info.llExtractSize, c.extract);
        EXPECT_EQ(info.llPackageExtractSize, c.package);
        EXPECT_STREQ(info.szProductVersion, c.product);
    }
}

// Sizes take leading digits like the system numbers: "12abc" is 12 and "kb" is 0. A value too big
// for 64 bits saturates at INT64_MAX, and -5 stays negative. A missing or 129-character unique
// gives code 9 and the other refusals give 7. An empty VERSION, a directory named VERSION and a
// file without the owner-read bit are refused. A 40-character productversion leaves the product
// empty and the read succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchVersion,
    ::testing::Values(
        PatchCase{"Valid", kPatchHead + kSizes, 0644, 0, 0, 402, 1024, 2048, "4.2.0"},
        PatchCase{"SizesDigitsThenLetters",
                  kPatchHead + "extractsize=12abc\npackageextractsize=kb\nindexdbextractsize=0\n"
                               "qelthdpackimgextractsize=0\n",
                  0644, 0, 0, 402, 12, 0, "4.2.0"},
        PatchCase{"HugeSizeSaturates",
                  kPatchHead + "extractsize=" + std::string(100, '9') +
                      "\npackageextractsize=-5\nindexdbextractsize=0\nqelthdpackimgextractsize=0\n",
                  0644, 0, 0, 402, INT64_MAX, -5, "4.2.0"},
        PatchCase{"InvalidStaysFilled",
                  "unique=qelt_armada_x31\nmajorversion=0\nminorversion=5\nbuildphase=1\n"
                  "buildnumber=1\n" +
                      kSizes,
                  0644, -1, 7, 5, 1024, 2048, ""},
        PatchCase{"VersionCode99IsRefused", PatchVer("0", "99"), 0644, -1, 7, 99, 1024, 2048, ""},
        PatchCase{"VersionCode100IsValid", PatchVer("1", "0"), 0644, 0, 0, 100, 1024, 2048, ""},
        PatchCase{"Minor199Gives99", PatchVer("0", "199"), 0644, -1, 7, 99, 1024, 2048, ""},
        PatchCase{"Minor100WithMajor1Gives100", PatchVer("1", "100"), 0644, 0, 0, 100, 1024, 2048,
                  ""},
        PatchCase{"NoFile", "-", 0, -1, 7, 0, 0, 0, nullptr},
        PatchCase{"EmptyFile", "", 0644, -1, 7, 0, 0, 0, nullptr},
        PatchCase{"Directory", "dir", 0, -1, 7, 0, 0, 0, nullptr},
        // Root could read it, but the owner-read bit is what the check asks for.
        PatchCase{"NoOwnerRead", kPatchHead + kSizes, 0044, -1, 7, 0, 0, 0, nullptr},
        PatchCase{"NoUnique", "majorversion=4\n", 0644, -1, 9, 0, 0, 0, nullptr},
        PatchCase{"UniqueTooLong", "unique=" + std::string(129, 'u') + "\n", 0644, -1, 9, 0, 0, 0,
                  nullptr},
        PatchCase{"NoMajor", "unique=x\nminorversion=1\n", 0644, -1, 7, 0, 0, 0, nullptr},
        PatchCase{"NoBuildNumber",
                  "unique=x\nmajorversion=4\nminorversion=2\nbuildphase=1\n" + kSizes, 0644, -1, 7,
                  0, 0, 0, nullptr},
        PatchCase{"NoQelthdpackSize",
                  kPatchHead + "extractsize=1\npackageextractsize=2\nindexdbextractsize=3\n", 0644,
                  -1, 7, 0, 0, 0, nullptr},
        PatchCase{"ProductTooLongIsEmpty",
                  "unique=qelt_armada_x31\nmajorversion=4\nminorversion=2\nbuildphase=1\n"
                  "productversion=" +
                      std::string(40, 'p') + "\nbuildnumber=1\n" + kSizes,
                  0644, 0, 0, 402, 1024, 2048, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PatchVersionRefuses, NullArgumentsAndLongDirectory)
{
    PATCH_VERSION_INFO info{};
    int code = 42;
    // As for the system reader, a null root or record returns -1 without touching the code, and a
    // null code pointer returns -1.
    EXPECT_EQ(GetPatchVersionInfo(nullptr, &info, &code), -1);
    EXPECT_EQ(GetPatchVersionInfo("/", nullptr, &code), -1);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(GetPatchVersionInfo("/", &info, nullptr), -1);

    // Cut to its buffer, "<dir>/VERSION" would name the valid file "VERSI" instead.
    testkit::TempDir dir;
    // The valid record is placed under the name a shortened path would reach, so a reader that cut
    // the path would succeed instead of failing.
    testkit::WriteFile(dir.file("VERSI"), kPatchHead + kSizes);
    std::string longDir = dir.path().string();
    // Each "/." adds two characters and names the same directory. The loop stops once two more
    // would pass 505, and a lone "/" covers an odd remainder, so the directory is exactly 505
    // characters.
    while (longDir.size() + 2 <= 505)
        longDir += "/.";
    if (longDir.size() < 505)
        longDir += "/";
    // 505 + 8 = 513 characters; if the temporary path is already longer, the assertion stops the
    // test here.
    ASSERT_EQ(longDir.size() + std::strlen("/VERSION"), 513u);
    // Expected to refuse with code 7 rather than read the VERSI record.
    EXPECT_EQ(GetPatchVersionInfo(longDir.c_str(), &info, &code), -1);
    EXPECT_EQ(code, 7);
}

} // namespace
