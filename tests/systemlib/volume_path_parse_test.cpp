/*
 * Checks QELTVolumePathParse and QELTVolumePathRootGet against tables of paths. Each table case
 * fills the output record with sentinel values, calls the function, checks the return value and
 * the filled fields, and checks that a refused path leaves the record as it was. Before a call,
 * QLIBCErrorSet stores the sentinel code 0x7700, so a later QLIBCErrorGetCode shows whether the
 * function wrote the error state. The tests show that null arguments return -1 and set
 * QLIB_ERR_BAD_PARAMETERS, while refused or rootless paths keep the stored code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "qelt.h"

namespace {

// Written into both fields before each call. A refused path must leave both fields equal to it, so
// a refusal can be told apart from a fill with zeros.
constexpr int kUntouched = 0x5A5A;

struct ParseCase {
    const char *name;
    const char *path;
    int result; // 1 filled, 0 refused (record untouched)
    // number and type are compared only when result is 1; refused rows put 0 in both.
    int number;
    int type;
};

// gtest finds this overload by argument-dependent lookup and prints only the case name in failure
// messages.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class VolumePathParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VolumePathParse, ClassifiesPath)
{
    const ParseCase &c = GetParam();
    VOLUME_PATH_INFO info = {kUntouched, kUntouched};
    // ASSERT rather than EXPECT, so a wrong return value stops the test before the field checks,
    // which depend on it.
    ASSERT_EQ(QELTVolumePathParse(c.path, &info), c.result);
    if (c.result == 1) {
        EXPECT_EQ(info.volNumber, c.number);
        EXPECT_EQ(info.volType, c.type);
    } else {
        // Comparing against the sentinel shows the record was not written, not merely written with
        // zeros.
        EXPECT_EQ(info.volNumber, kUntouched);
        EXPECT_EQ(info.volType, kUntouched);
    }
}

// The table contrasts the path shapes. "/volume" alone gives number 0. The USB form accepts
// letters after its digits and a signed number, but the internal and X forms refuse them
// ("/volume1a", "/volumeX2abc"). "/volume1.snap_2" is refused here although the root lookup below
// accepts it. The name generator turns each case name into the test name, so the names must be
// unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumePathParse,
    ::testing::Values(ParseCase{"Internal", "/volume12", 1, 12, VOLUME_TYPE_INTERNAL},
                      ParseCase{"InternalShare", "/volume1/share", 1, 1, VOLUME_TYPE_INTERNAL},
                      ParseCase{"InternalTrailingSlash", "/volume1/", 1, 1, VOLUME_TYPE_INTERNAL},
                      ParseCase{"BareVolume", "/volume", 1, 0, VOLUME_TYPE_INTERNAL},
                      ParseCase{"BareVolumeSlash", "/volume/", 1, 0, VOLUME_TYPE_INTERNAL},
                      ParseCase{"VolumeX", "/volumeX3/a", 1, 3, VOLUME_TYPE_X},
                      ParseCase{"Gluster", "/volumeGluster1", 1, 1, VOLUME_TYPE_GLUSTER},
                      ParseCase{"UsbShare", "/volumeUSB1/usbshare", 1, 1, VOLUME_TYPE_USB},
                      ParseCase{"UsbTakesAnyTail", "/volumeUSB2abc", 1, 2, VOLUME_TYPE_USB},
                      ParseCase{"UsbSignedNumber", "/volumeUSB-3", 1, -3, VOLUME_TYPE_USB},
                      ParseCase{"SataWithoutNumber", "/volumeSATA/satashare", 1, 0,
                                VOLUME_TYPE_SATA},
                      ParseCase{"SataNumbered", "/volumeSATA1", 1, 1, VOLUME_TYPE_SATA},
                      ParseCase{"InternalLetterAfterDigits", "/volume1a", 0, 0, 0},
                      ParseCase{"Volumes", "/volumes", 0, 0, 0},
                      ParseCase{"VolumeXLetters", "/volumeX2abc", 0, 0, 0},
                      ParseCase{"SnapshotRefused", "/volume1.snap_2", 0, 0, 0},
                      ParseCase{"NotAVolume", "/tmp", 0, 0, 0}, ParseCase{"Empty", "", 0, 0, 0},
                      ParseCase{"RelativeVolume", "volume1", 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VolumePathParse, HugeNumberStaysInRange)
{
    // The number only has to be some int; overflow must not be undefined.
    VOLUME_PATH_INFO info = {};
    // Twenty nines do not fit in an int, so the parser has to cope with an overflowing number and
    // still classify the path as internal.
    ASSERT_EQ(QELTVolumePathParse("/volume99999999999999999999/x", &info), 1);
    EXPECT_EQ(info.volType, VOLUME_TYPE_INTERNAL);
    // Only the sign is checked; the exact value after overflow is not fixed by this test.
    EXPECT_GT(info.volNumber, 0);
}

TEST(VolumePathParse, MissingArgumentIsBadParameters)
{
    VOLUME_PATH_INFO info = {};
    // The sentinel code is stored first, so the QLIB_ERR_BAD_PARAMETERS check proves this call set
    // the error.
    QLIBCErrorSet(0x7700, "sentinel", 1);
    EXPECT_EQ(QELTVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    // The error state records the source file name of the parser.
    EXPECT_STREQ(QLIBCErrorGetFile(), "volume_path_parse.cpp");

    // The sentinel is stored again, so the second check cannot pass on the first call's error.
    QLIBCErrorSet(0x7700, "sentinel", 1);
    EXPECT_EQ(QELTVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
}

TEST(VolumePathParse, RefusalRecordsNothing)
{
    VOLUME_PATH_INFO info = {};
    QLIBCErrorSet(0x7700, "sentinel", 1);
    EXPECT_EQ(QELTVolumePathParse("/volumeX2abc", &info), 0);
    // A refusal returns 0 and leaves the error state alone, unlike the -1 path for missing
    // arguments.
    EXPECT_EQ(QLIBCErrorGetCode(), 0x7700);
}

struct RootCase {
    const char *name;
    // A std::string rather than a char pointer, so cases can build long paths by concatenation.
    std::string path;
    const char *root; // nullptr: no root (-1, record untouched)
    int type;
};

void PrintTo(const RootCase &c, std::ostream *os)
{
    *os << c.name;
}

class VolumePathRootGet : public ::testing::TestWithParam<RootCase> {};

TEST_P(VolumePathRootGet, FindsRoot)
{
    const RootCase &c = GetParam();
    VOLUME_ROOT_INFO info;
    // Every byte becomes 'Z', and volType then gets the sentinel. A failed lookup must leave
    // szRootPath[0] as 'Z' and volType unchanged.
    std::memset(&info, 'Z', sizeof info);
    info.volType = kUntouched;
    QLIBCErrorSet(0x7700, "sentinel", 1);
    if (!c.root) {
        EXPECT_EQ(QELTVolumePathRootGet(c.path.c_str(), &info), -1);
        EXPECT_EQ(info.volType, kUntouched);
        EXPECT_EQ(info.szRootPath[0], 'Z');
        EXPECT_EQ(QLIBCErrorGetCode(), 0x7700);
        return;
    }
    // On success the function returns 0, and the root is compared as a whole string.
    ASSERT_EQ(QELTVolumePathRootGet(c.path.c_str(), &info), 0);
    EXPECT_STREQ(info.szRootPath, c.root);
    EXPECT_EQ(info.volType, c.type);
}

// A second component of 4108 characters that begins with "usbshare". OverlongComponent must be
// refused even though the prefix matches.
const std::string kLongUsbComponent = "usbshare" + std::string(4100, 'a');

// Roots are rebuilt from the parsed number, so "/volume007" and "/volume 7" both give "/volume7".
// A snapshot suffix is kept only when it has digits. A USB root needs a second component starting
// with "usbshare". A numbered SATA volume needs "satashare" exactly or "satashareN-M". An
// unnumbered SATA volume keeps only the "satashare" prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumePathRootGet,
    ::testing::Values(
        RootCase{"Snapshot", "/volume2.snap_5/dir/file", "/volume2.snap_5", VOLUME_TYPE_INTERNAL},
        RootCase{"Internal", "/volume1", "/volume1", VOLUME_TYPE_INTERNAL},
        RootCase{"InternalOnlyPrefixMatters", "/volume1abc", "/volume1", VOLUME_TYPE_INTERNAL},
        RootCase{"SnapshotWithoutNumber", "/volume3.snap_/x", "/volume3", VOLUME_TYPE_INTERNAL},
        RootCase{"RootIsRebuilt", "/volume007/x", "/volume7", VOLUME_TYPE_INTERNAL},
        RootCase{"BlankBeforeNumber", "/volume 7/x", "/volume7", VOLUME_TYPE_INTERNAL},
        RootCase{"VolumeX", "/volumeX3/y", "/volumeX3", VOLUME_TYPE_X},
        RootCase{"Gluster", "/volumeGluster4/z", "/volumeGluster4", VOLUME_TYPE_GLUSTER},
        RootCase{"UsbNumberedShare", "/volumeUSB2/usbshare1-3/x", "/volumeUSB2/usbshare1-3",
                 VOLUME_TYPE_USB},
        RootCase{"UsbShareKeepsWholeComponent", "/volumeUSB1/usbshare9/x", "/volumeUSB1/usbshare9",
                 VOLUME_TYPE_USB},
        RootCase{"UsbPlainShare", "/volumeUSB1/usbshare", "/volumeUSB1/usbshare", VOLUME_TYPE_USB},
        RootCase{"UsbOtherComponent", "/volumeUSB2/other/x", nullptr, 0},
        RootCase{"UsbWithoutComponent", "/volumeUSB2/", nullptr, 0},
        RootCase{"SataShare", "/volumeSATA1/satashare/x", "/volumeSATA1/satashare",
                 VOLUME_TYPE_SATA},
        RootCase{"SataShareMustBeExact", "/volumeSATA1/satashare9/x", nullptr, 0},
        RootCase{"SataNumberedShare", "/volumeSATA1/satashare2-1/x", "/volumeSATA1/satashare2-1",
                 VOLUME_TYPE_SATA},
        RootCase{"SataUnnumberedNumberedShare", "/volumeSATA/satashare2-1",
                 "/volumeSATA/satashare2-1", VOLUME_TYPE_SATA},
        RootCase{"SataUnnumberedShare", "/volumeSATA/satashare", "/volumeSATA/satashare",
                 VOLUME_TYPE_SATA},
        RootCase{"SataUnnumberedShareOnlyPrefixMatters", "/volumeSATA/satashareXYZ",
                 "/volumeSATA/satashare", VOLUME_TYPE_SATA},
        RootCase{"BareVolume", "/volume", nullptr, 0},
        RootCase{"NotAVolume", "/tmp/volume1", nullptr, 0},
        RootCase{"OverlongComponent", "/volumeUSB1/" + kLongUsbComponent + "/x", nullptr, 0},
        RootCase{"RootTooLongForRecord", "/volumeUSB1/usbshare" + std::string(120, 'b'), nullptr,
                 0},
        // Exactly the record's size leaves no room for the terminator.
        RootCase{"RootOfTheRecordsSize",
                 "/volumeUSB1/usbshare" +
                     std::string(sizeof(VOLUME_ROOT_INFO::szRootPath) - 20, 'b') + "/file",
                 nullptr, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VolumePathRootGet, LongestRootThatFits)
{
    // "/volumeUSB1/" is 12 characters: a 115-character share makes a 127-character root.
    const std::string root = "/volumeUSB1/usbshare" + std::string(107, 'b');
    // "/volumeUSB1/usbshare" is 20 characters, plus 107 'b' characters, gives 127.
    // RootTooLongForRecord, with 140 characters, must be refused.
    ASSERT_EQ(root.size(), 127u);
    VOLUME_ROOT_INFO info = {};
    ASSERT_EQ(QELTVolumePathRootGet((root + "/file").c_str(), &info), 0);
    // The full string is compared so that truncation of the longest fitting root would be caught.
    EXPECT_EQ(std::string(info.szRootPath), root);
}

TEST(VolumePathRootGet, MissingArgumentIsBadParameters)
{
    VOLUME_ROOT_INFO info = {};
    QLIBCErrorSet(0x7700, "sentinel", 1);
    // Missing arguments return -1 and set QLIB_ERR_BAD_PARAMETERS, unlike a path without a root,
    // which returns -1 and keeps the stored code.
    EXPECT_EQ(QELTVolumePathRootGet(nullptr, &info), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
    QLIBCErrorSet(0x7700, "sentinel", 1);
    EXPECT_EQ(QELTVolumePathRootGet("/volume1", nullptr), -1);
    EXPECT_EQ(QLIBCErrorGetCode(), QLIB_ERR_BAD_PARAMETERS);
}

} // namespace
