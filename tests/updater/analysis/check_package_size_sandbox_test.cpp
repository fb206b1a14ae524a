// Room for the package archive on an internal data volume, against real file systems of
// chosen sizes mounted under /volume in the sandbox's own mount table.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "analysis_fixture.hpp"
#include "sandbox.hpp"
#include "updater.h"

namespace {

using namespace analysis_fixture;

const std::string kP = "check_package_size.cpp:N ";

void MakeDir(const std::string &path)
{
    ASSERT_EQ(sandbox::RunProgram({"mkdir", "-p", path}).exitCode, 0) << path;
}

// A tmpfs of sizeKb KB (a multiple of the page size), read-write or read-only.
void MountTmpfs(const std::string &path, unsigned sizeKb, bool readOnly = false)
{
    MakeDir(path);
    const std::string opts = "size=" + std::to_string(sizeKb) + "k";
    ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, opts.c_str()), 0)
        << path;
}

// Free KB as the product reads it: available bytes shifted right by 10.
uint64_t FreeKb(const std::string &path)
{
    struct statfs st;
    EXPECT_EQ(statfs(path.c_str(), &st), 0);
    return (static_cast<uint64_t>(st.f_bsize) * st.f_bavail) >> 10;
}

std::string MessageText(const char *figure)
{
    return std::string("Insufficient capacity for update. Please make sure the volume has at "
                       "least ") +
           figure + " MB available.";
}

std::string Found(int listed, int external, const char *step = "CheckPackageSize")
{
    return kP + "[" + step + "] Find [" + std::to_string(listed) +
           "] internal volume, external volume count= [" + std::to_string(external) + "]";
}

std::string Closing(int err, const char *step = "CheckPackageSize")
{
    return kP + step + ", err=" + std::to_string(err);
}

struct Volume {
    const char *path;
    unsigned sizeKb; // tmpfs size; its free KB equals it
    bool readOnly = false;
};

struct RoomCase {
    const char *name;
    std::vector<Volume> volumes; // mounted in this order: the mount table's order
    int64_t package;             // KB
    int result;
    std::vector<std::string> logged;
    std::string extramsg;
};

void PrintTo(const RoomCase &c, std::ostream *os)
{
    *os << c.name;
}

class PackageRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(PackageRoom, WalksTheVolumesInMountOrder)
{
    SANDBOX_REQUIRED();
    const RoomCase &c = GetParam();
    for (const Volume &v : c.volumes) {
        MountTmpfs(v.path, v.sizeKb, v.readOnly);
        if (!v.readOnly) {
            ASSERT_EQ(FreeKb(v.path), v.sizeKb);
        }
    }
    EXPECT_EQ(CheckPackageSize("CheckPackageSize", c.package, 1), c.result);
    EXPECT_EQ(ErrLines(), c.logged);
    EXPECT_EQ(MessageFile(), ExtraMsg(c.extramsg));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageRoom,
    ::testing::Values(
        RoomCase{"NoVolumeAtAll", {}, 100, 0, {Closing(0)}, ""},
        RoomCase{"FreeEqualsNeedIsNoRoom",
                 {{"/volume1", 4096}},
                 2048,
                 -1,
                 {Found(1, 0), Closing(-1)},
                 MessageText("5.00")},
        RoomCase{"FullThenRoomPasses",
                 {{"/volume1", 4096}, {"/volume2", 8192}},
                 2048,
                 0,
                 {Found(2, 0), Closing(0)},
                 ""},
        // The non-internal count is the one reached when the walk stopped.
        RoomCase{"StopsAtTheFirstRoom",
                 {{"/volume1", 8192}, {"/volumeUSB1", 4}},
                 2048,
                 0,
                 {Found(2, 0), Closing(0)},
                 ""},
        RoomCase{"ExternalBeforeTheRoom",
                 {{"/volumeUSB1", 4}, {"/volume1", 8192}},
                 2048,
                 0,
                 {Found(2, 1), Closing(0)},
                 ""},
        RoomCase{"OnlyNonInternalPasses",
                 {{"/volumeUSB1", 4}, {"/volume1.snap_2", 4}, {"/volume1a", 4}},
                 2048,
                 0,
                 {Closing(0)},
                 ""},
        RoomCase{"NonInternalCountedOnRefusal",
                 {{"/volumeUSB1", 4}, {"/volume1.snap_2", 4}, {"/volume1a", 4}, {"/volume1", 4}},
                 2048,
                 -1,
                 {Found(4, 3), Closing(-1)},
                 MessageText("5.00")},
        // The prefix match lists /volume10, which is internal.
        RoomCase{"Volume10IsInternal",
                 {{"/volume10", 4}},
                 2048,
                 -1,
                 {Found(1, 0), Closing(-1)},
                 MessageText("5.00")},
        RoomCase{"ReadOnlyVolumeNotListed", {{"/volume1", 4, true}}, 2048, 0, {Closing(0)}, ""},
        // The figure: (needed KB >> 10) + 1, never rounded.
        RoomCase{"Figure1024KbIs2",
                 {{"/volume1", 4}},
                 512,
                 -1,
                 {Found(1, 0), Closing(-1)},
                 MessageText("2.00")},
        RoomCase{"Figure1022KbIs1",
                 {{"/volume1", 4}},
                 511,
                 -1,
                 {Found(1, 0), Closing(-1)},
                 MessageText("1.00")},
        RoomCase{"HugePackage",
                 {{"/volume1", 4}},
                 INT64_MAX,
                 -1,
                 {Found(1, 0), Closing(-1)},
                 MessageText("18014398509481984.00")},
        // A negative size needs no room, instead of an absurd one.
        RoomCase{
            "NegativePackageNeedsNothing", {{"/volume1", 4}}, -1, 0, {Found(1, 0), Closing(0)}, ""},
        RoomCase{
            "MostNegativePackage", {{"/volume1", 4}}, INT64_MIN, 0, {Found(1, 0), Closing(0)}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// One KB either side of "exactly twice the package", on an ext2 volume whose free space moves
// by single 1 KB blocks.
TEST(PackageRoom, ExactlyTwiceIsNoRoomAndOneKbMoreIsRoom)
{
    SANDBOX_REQUIRED();
    sandbox::BlockDevice dev("sdb1", sandbox::MakeExt2Image({}, 2048));
    MakeDir("/volume1");
    ASSERT_EQ(sandbox::RunProgram({"mount", dev.path(), "/volume1"}).exitCode, 0);
    // Uses one more 1 KB block of the volume.
    auto takeOneKb = [n = 0]() mutable {
        const std::string file = "/volume1/block" + std::to_string(n++);
        const uint64_t before = FreeKb("/volume1");
        sandbox::WriteFile(file, std::string(1024, 'x'));
        ASSERT_EQ(FreeKb("/volume1"), before - 1);
    };
    if (FreeKb("/volume1") % 2 == 0)
        takeOneKb();
    const uint64_t free = FreeKb("/volume1");
    ASSERT_EQ(free % 2, 1u);
    const int64_t package = static_cast<int64_t>(free / 2); // needed = free - 1
    EXPECT_EQ(CheckPackageSize("CheckPackageSize", package, 1), 0);
    takeOneKb(); // needed = free
    EXPECT_EQ(CheckPackageSize("CheckPackageSize", package, 1), -1);
    EXPECT_EQ(ErrLines(),
              (std::vector<std::string>{Found(1, 0), Closing(0), Found(1, 0), Closing(-1)}));
    char figure[64];
    snprintf(figure, sizeof figure, "%.2f", static_cast<double>(((free - 1) >> 10) + 1));
    EXPECT_EQ(MessageFile(), ExtraMsg(MessageText(figure)));
}

TEST(PackageRoom, PreCheckNamesItsStepAndWritesNoText)
{
    SANDBOX_REQUIRED();
    MountTmpfs("/volume1", 4);
    EXPECT_EQ(CheckPackageSize("CheckPackageSizeFullVolume", 2048, 0), -1);
    EXPECT_EQ(ErrLines(), (std::vector<std::string>{Found(1, 0, "CheckPackageSizeFullVolume"),
                                                    Closing(-1, "CheckPackageSizeFullVolume")}));
    EXPECT_EQ(MessageFile(), "<none>");
}

TEST(PackageRoom, UnlistableVolumesFailWithoutText)
{
    SANDBOX_REQUIRED();
    MountTmpfs("/volume1", 8192);
    // Hide the mount table for the one call.
    ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "size=4k"), 0);
    QLIBCErrorSet(0x1234, "sentinel.cpp", 1);
    const int result = CheckPackageSize("CheckPackageSize", 1, 1);
    ASSERT_EQ(umount("/proc"), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ErrLines(),
              (std::vector<std::string>{kP + "Failed to enumerate file system path, errno=4660 \n",
                                        Closing(-1)}));
    EXPECT_EQ(MessageFile(), "<none>");
}

} // namespace
