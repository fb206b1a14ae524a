#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <regex>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "child.hpp"
#include "flash_sandbox_fixture.hpp"

namespace {

constexpr uint32_t kEb = 0x20000;

// One entry of the plan as "start size datalen balance fNeedUpdate".
std::string Planned(int i)
{
    const PATCH_INFO &e = grgPatchInfo[i];
    char buf[96];
    std::snprintf(buf, sizeof buf, "%X %X %X %d %d", e.start, e.size, e.datalen, e.balance,
                  e.fNeedUpdate);
    return buf;
}

std::string Blocks(uint32_t n, uint32_t extra = 0)
{
    return std::string(n * kEb + extra, 'k');
}

using Records = std::vector<qeltsim::FisRecord>;
using FlashPlan = FlashSimTest;

// The plan's arithmetic: block counts, balances, the flash limit and the FIS lookups.
TEST_F(FlashPlan, PlansEachEntryAndChecksTheTotalAgainstTheFlash)
{
    const std::vector<std::string> usual = {"0 40000 30000 0 0",        "40000 100000 E0000 1 0",
                                            "140000 180000 150000 1 0", "2C0000 40000 40000 0 0",
                                            "300000 20000 1000 0 0",    "320000 20000 20000 0 0"};
    struct Row {
        const char *label;
        uint32_t eb;
        std::function<void(Records &)> edit;
        std::map<std::string, std::string> images;
        int result;
        std::map<int, std::string> plan; // entries that differ from `usual`
        std::string message;             // a line the log must hold
    };
    // clang-format off
    const Row rows[] = {
        {"no image: everything left alone, which always fits", kEb, nullptr, {}, 0, {},
         "file [zImage] not included in the patch package \n"},
        {"exactly k blocks", kEb, nullptr, {{"zImage", Blocks(4)}}, 0,
         {{1, "40000 100000 80000 4 1"}},
         "PATCHINFO: part[zImage] file[zImage] start = [0x00040000] size[0x1048576] "
         "datalen=[0x00080000] nblock[4] balance[4] fneedupdate[1]\n"},
        {"k blocks and one byte", kEb, nullptr, {{"zImage", Blocks(4, 1)}}, 0,
         {{1, "40000 100000 80001 3 1"}}, "nblock[5] balance[3] fneedupdate[1]\n"},
        {"a negative balance still plans", kEb, nullptr, {{"zImage", Blocks(9, 1)}}, 0,
         {{1, "40000 100000 120001 -2 1"}}, "balance[-2]"},
        {"total equal to the flash's blocks", kEb, nullptr,
         {{"zImage", Blocks(13)}, {"rd.bin", Blocks(13)}}, 0,
         {{1, "40000 100000 1A0000 -5 1"}, {2, "140000 180000 1A0000 -1 1"}},
         "flashsize = 0x00340000, eraseblock = 0x00020000\n"},
        {"total one block over", kEb, nullptr, {{"zImage", Blocks(13)}, {"rd.bin", Blocks(13, 1)}},
         -1, {{1, "40000 100000 1A0000 -5 1"}, {2, "140000 180000 1A0001 -2 1"}},
         "UPDTInitPatchInfo(LINE): the binary size exceeds flash size limit(total = 27)\n"},
        {"names without regard to case", kEb,
         [](Records &r) { r[0].name = "REDBOOT"; r[5].name = "fis directory"; }, {}, 0, {}, ""},
        {"duplicates: the first record plans, the last one bounds the flash", kEb,
         [](Records &r) {
             r.push_back({"zimage", 0x300000, 0x20000, 0x20000});
             r.push_back({"Fis Directory", 0x100000, 0x20000, 0x20000});
         },
         {{"zImage", Blocks(10)}}, -1, {{1, "40000 100000 140000 -2 1"}},
         "UPDTInitPatchInfo(LINE): the binary size exceeds flash size limit(total = 10)\n"},
        {"no FIS Directory record", kEb, [](Records &r) { r.pop_back(); }, {}, -1, {},
         "UPDTInitPatchInfo(LINE): ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0\n"
         "<11>UPDTInitPatchInfo(LINE): flashsize == 0\n"},
        {"RedBoot at the FIS Directory", kEb, [](Records &r) { r[0].flashBase = 0x320000; }, {},
         -1, {}, "ulAddrMtd7 = 320000, ulAddrMtd0 = 320000, ulSizeMtd7 = 20000\n"},
        {"RedBoot after the FIS Directory", kEb,
         [](Records &r) { r.push_back({"RedBoot", 0x330000, 0x10000, 0}); }, {}, -1, {},
         "UPDTInitPatchInfo(LINE): flashsize == 0\n"},
        {"an entry without a record", kEb, [](Records &r) { r.erase(r.begin() + 3); }, {}, -1, {},
         "UPDTInitPatchInfo(LINE): get idx of partition 3 [vendor] fail\n"},
        {"erase block size 0", 0, nullptr, {{"zImage", Blocks(1)}}, -1, {},
         "UPDTInitPatchInfo(LINE): gEraseBlockSize == 0\n"},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Records records = UsualFisRecords();
        if (row.edit)
            row.edit(records);
        Flash(row.eb, records);
        for (const auto &[name, bytes] : row.images)
            Image(name, bytes);
        std::vector<fis_image_desc> fis = ReadFis();
        for (int i = 0; i < gnPatchInfo; ++i)
            grgPatchInfo[i] = grgFlashPatchInfo[i];
        NewLog();
        std::string out = std::to_string(UPDTInitPatchInfo(fis.data(), int(fis.size())));
        for (int i = 0; i < gnPatchInfo; ++i)
            out += "\n" + Planned(i);
        std::string log = NewLog();
        std::string expected = std::to_string(row.result);
        bool planned = row.result == 0 || !row.plan.empty();
        for (int i = 0; planned && i < 6; ++i)
            expected += "\n" + (row.plan.count(i) ? row.plan.at(i) : usual[size_t(i)]);
        if (planned)
            EXPECT_EQ(out, expected);
        else
            EXPECT_EQ(out.substr(0, 2), "-1");
        log = std::regex_replace(log, std::regex("\\((\\d+)\\)"), "(LINE)");
        EXPECT_NE(log.find(row.message), std::string::npos) << log;
        for (const auto &[name, bytes] : row.images)
            std::remove((patchDir + "/" + name).c_str());
    }
}

TEST_F(FlashPlan, RefusesWithoutItsInputs)
{
    Flash(kEb, UsualFisRecords());
    std::vector<fis_image_desc> fis = ReadFis();
    NewLog();
    std::string out = std::to_string(UPDTInitPatchInfo(nullptr, 6));
    out += " " + std::to_string(UPDTInitPatchInfo(fis.data(), 0));
    grgPartitionDevice[5].szDev = nullptr; // the map ends before "FIS Directory"
    out += " " + std::to_string(UPDTInitPatchInfo(fis.data(), 6));
    EXPECT_EQ(out, "-1 -1 -1");
    std::string log = std::regex_replace(NewLog(), std::regex("\\((\\d+)\\)"), "(LINE)");
    EXPECT_EQ(log, "<11>UPDTInitPatchInfo(LINE): parameter error \n"
                   "<11>UPDTInitPatchInfo(LINE): parameter error \n"
                   "<11>SzUPDTGetDeviceByName(LINE): unknown partition name [FIS Directory]\n"
                   "<11>UPDTInitPatchInfo(LINE): fail to get device info\n");
}

// The boot loader is rewritten only when the flash does not hold its image followed by erased
// bytes; what keeps the comparison from being made leaves it alone, except an unreadable image.
TEST_F(FlashPlan, RewritesTheBootLoaderOnlyWhenItsImageDiffers)
{
    auto pattern = [](size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = char(i * 7 + i / 251);
        return s;
    };
    const std::string image = pattern(0x18000);
    std::string differs = image;
    differs[0x17FFF] ^= 0x01;
    std::string whole(0x40000, '\0');
    for (size_t i = 0; i < whole.size(); ++i)
        whole[i] = char(i * 13);
    struct Row {
        const char *label;
        std::string flash; // the start of the boot loader's partition; the rest stays erased
        std::string image;
        bool rewritten;
        std::string message;
    };
    const std::string skipping = "<11>Skipping RedBoot.msys due to the checksum matches\n";
    // clang-format off
    const Row rows[] = {
        {"the image then erased bytes", image, image, false, skipping},
        {"one differing byte", image, differs, true, ""},
        {"a non-erased byte after the image", image + '\x7F', image, true, ""},
        {"the image fills the partition", whole, whole, false, skipping},
        // The erased bytes are fed in pieces of 64 KiB: pads around a multiple of a piece.
        {"one erased byte after the image", pattern(0x3FFFF), pattern(0x3FFFF), false, skipping},
        {"a piece and one erased bytes", pattern(0x2FFFF), pattern(0x2FFFF), false, skipping},
        {"two pieces and one erased bytes", pattern(0x1FFFF), pattern(0x1FFFF), false, skipping},
        {"a piece less one erased bytes", pattern(0x30001), pattern(0x30001), false, skipping},
        {"exactly a piece of erased bytes", pattern(0x30000), pattern(0x30000), false, skipping},
        {"the image is longer than the partition", whole, whole + '\xFF', true, ""},
        {"the partition cannot be read", "", image, false,
         "<11>Fail to get checksum of DEV0\n\n" + skipping},
        {"the image cannot be read", image, "", true,
         "fail to copy Image (RedBoot.msys) to a temp file. WEXITSTATUS()=1\n"},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Flash(kEb, UsualFisRecords());
        std::vector<fis_image_desc> fis = ReadFis();
        if (!row.flash.empty())
            sim.WriteRaw(0, row.flash);
        else
            std::remove(devs[0].c_str());
        std::string path = patchDir + "/RedBoot.msys";
        if (!row.image.empty())
            Image("RedBoot.msys", row.image);
        else
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); // stat succeeds, reading fails
        uint32_t imageSize = row.image.empty() ? 0 : uint32_t(row.image.size());
        for (int i = 0; i < gnPatchInfo; ++i)
            grgPatchInfo[i] = grgFlashPatchInfo[i];
        NewLog();
        std::string out = std::to_string(UPDTInitPatchInfo(fis.data(), int(fis.size())));
        out += " " + Planned(0);
        std::string log = std::regex_replace(NewLog(), std::regex(devs[0]), "DEV0");
        if (row.image.empty()) {
            EXPECT_EQ(out.rfind("0 0 40000 ", 0), 0u) << out;
            EXPECT_EQ(out.substr(out.size() - 2), " 1") << out;
        } else if (row.rewritten) {
            int32_t nblock = int32_t((imageSize + kEb - 1) / kEb);
            char want[64];
            std::snprintf(want, sizeof want, "0 0 40000 %X %d 1", imageSize, 2 - nblock);
            EXPECT_EQ(out, want);
        } else {
            EXPECT_EQ(out, "0 0 40000 30000 0 0");
        }
        EXPECT_NE(log.find(row.message), std::string::npos) << log;
        EXPECT_EQ(log.find(skipping) != std::string::npos, !row.rewritten) << log;
        std::remove(path.c_str());
    }
}

// What may stand at an image's name instead of a regular file of its own. A read of the first
// six could wait for good or never end; the last two fail at once when opened.
enum class Plant {
    Fifo,
    FifoWithWriter,
    LinkToZero,
    BlockDevice,
    ProcFile,
    SysFile,
    TraceFile,
    Directory,
    Socket
};

struct PlantRow {
    Plant plant;
    const char *label;
};

// clang-format off
const PlantRow kPlants[] = {
    {Plant::Fifo,           "a FIFO"},
    {Plant::FifoWithWriter, "a FIFO with a silent writer"},
    {Plant::LinkToZero,     "a link to /dev/zero"},
    {Plant::BlockDevice,    "a block device node"},
    {Plant::ProcFile,       "a link to a file of procfs"},
    {Plant::SysFile,        "a link to a file of sysfs"},
    {Plant::TraceFile,      "a link to trace_pipe of tracefs"},
    {Plant::Directory,      "a directory"},
    {Plant::Socket,         "a listening socket"},
};
// clang-format on

// Puts the plant at path, a link to `kernelFile` for the kernel's files; the descriptor a FIFO's
// writer or a socket's listener holds, or -1.
int PlantAt(const std::string &path, Plant plant, const std::string &kernelFile)
{
    switch (plant) {
    case Plant::Fifo:
        EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
        return -1;
    case Plant::FifoWithWriter:
        EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
        return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    case Plant::LinkToZero:
        EXPECT_EQ(::symlink("/dev/zero", path.c_str()), 0);
        return -1;
    case Plant::BlockDevice:
        // A node of a number set aside for local use, which no driver here claims; the plan
        // never opens it.
        EXPECT_EQ(::mknod(path.c_str(), S_IFBLK | 0600, makedev(240, 0)), 0);
        return -1;
    case Plant::ProcFile:
    case Plant::SysFile:
    case Plant::TraceFile:
        EXPECT_EQ(::symlink(kernelFile.c_str(), path.c_str()), 0);
        return -1;
    case Plant::Directory:
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
        return -1;
    case Plant::Socket: {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof addr.sun_path);
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        return fd;
    }
    }
    return -1;
}

// An image that is no regular file is planned by its stat, as an image of its st_size to write,
// and never read by the plan: the copy refuses it later and the update rolls back. The boot
// loader's image cannot be copied for its comparison either, which plans it as rewritten. Each
// plan runs in a child with a bound, so that a plan that reads the plant fails its row instead
// of hanging the test.
TEST_F(FlashPlan, AnImageThatIsNoRegularFileIsPlannedByItsStat)
{
    std::string why;
    const std::map<Plant, std::string> kernelFiles = {
        {Plant::ProcFile, sandbox::KernelFile(sandbox::KernelFs::Proc)},
        {Plant::SysFile, sandbox::KernelFile(sandbox::KernelFs::Sys, &why)},
        {Plant::TraceFile, sandbox::KernelFile(sandbox::KernelFs::Trace, &why)}};
    ASSERT_FALSE(kernelFiles.at(Plant::SysFile).empty()) << why;
    const char *const files[] = {"RedBoot.msys", "zImage", "rd.bin", "vendor"};
    for (int entry = 0; entry < 4; ++entry) {
        for (const PlantRow &row : kPlants) {
            const auto kernelFile = kernelFiles.find(row.plant);
            if (kernelFile != kernelFiles.end() && kernelFile->second.empty())
                continue;
            const std::string file = files[entry];
            SCOPED_TRACE(file + " as " + row.label);
            Flash(kEb, UsualFisRecords());
            std::vector<fis_image_desc> fis = ReadFis();
            const std::string path = patchDir + "/" + file;
            const int held =
                PlantAt(path, row.plant, kernelFile != kernelFiles.end() ? kernelFile->second : "");
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            NewLog();
            const std::string answer = testkit::InChildWithin(5, [&] {
                const int rc = UPDTInitPatchInfo(fis.data(), int(fis.size()));
                return std::to_string(rc) + " " + Planned(entry);
            });
            if (held >= 0)
                ::close(held);
            const std::string log = NewLog();
            const fis_image_desc &record = fis[size_t(entry)];
            const uint32_t size = uint32_t(st.st_size);
            const int32_t nblock = int32_t((size + kEb - 1) / kEb);
            char want[64];
            std::snprintf(want, sizeof want, "0 %X %X %X %d 1", record.flash_base, record.size,
                          size, int32_t(record.size / kEb) - nblock);
            EXPECT_EQ(answer, want);
            EXPECT_EQ(log.find("Skipping"), std::string::npos) << log;
            EXPECT_EQ(log.find("fail to copy Image (" + file +
                               ") to a temp file. WEXITSTATUS()=1") != std::string::npos,
                      entry == 0)
                << log;
            for (const std::string &request : sim.Log())
                EXPECT_NE(request.rfind("MEMERASE", 0), 0u) << request;
            std::filesystem::remove_all(path);
        }
    }
    if (kernelFiles.at(Plant::TraceFile).empty())
        GTEST_SKIP() << "tracefs not tried: " << why;
}

// The boot loader's image, longer than its partition, differs from what the partition holds
// whatever its bytes: it is planned for rewriting without being opened, let alone read.
TEST_F(FlashPlan, ABootLoaderImageLongerThanItsPartitionIsRewrittenUnread)
{
    Flash(kEb, UsualFisRecords());
    std::vector<fis_image_desc> fis = ReadFis();
    // The partition's own bytes and one erased byte more: only the length tells them apart.
    const std::string partition = sim.Image(0, 0x40000);
    Image("RedBoot.msys", partition + '\xFF');
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (patchDir + "/RedBoot.msys").c_str(), IN_OPEN | IN_ACCESS),
              0);
    NewLog();
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), int(fis.size())), 0);
    EXPECT_EQ(Planned(0), "0 40000 40001 -1 1");
    pollfd pfd{watch, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "the image was opened or read";
    ::close(watch);
    const std::string log = NewLog();
    EXPECT_EQ(log.find("Skipping"), std::string::npos) << log;
    EXPECT_EQ(log.find("fail to copy Image"), std::string::npos) << log;
}

// Sparse images far beyond the flash: the plan ends at once with the flash's limit. A block count
// beyond 32 bits must not wrap round to a few blocks that fit, and the boot loader's image of
// 1 TiB is not read for its comparison (which would take many minutes).
TEST_F(FlashPlan, HugeImagesExceedTheFlashAtOnce)
{
    struct Row {
        const char *file;
        int64_t size;
        int entry;
        std::string plan; // the entry's plan, the rest of the flash left alone
        std::string total;
    };
    const int64_t kWrapsToTwoBlocks = (int64_t{1} << 49) + 2 * kEb;
    // clang-format off
    const Row rows[] = {
        {"RedBoot.msys", int64_t{1} << 40, 0, "0 40000 0 -8388606 1", "8388608"},
        {"zImage", kWrapsToTwoBlocks, 1, "40000 100000 40000 -2147483639 1", "2147483647"},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        Flash(kEb, UsualFisRecords());
        std::vector<fis_image_desc> fis = ReadFis();
        const std::string path = patchDir + "/" + row.file;
        Image(row.file, "");
        ASSERT_EQ(::truncate(path.c_str(), row.size), 0);
        NewLog();
        const std::string answer = testkit::InChildWithin(5, [&] {
            const int rc = UPDTInitPatchInfo(fis.data(), int(fis.size()));
            return std::to_string(rc) + " " + Planned(row.entry);
        });
        EXPECT_EQ(answer, "-1 " + row.plan);
        const std::string log = std::regex_replace(NewLog(), std::regex("\\((\\d+)\\)"), "(LINE)");
        EXPECT_NE(log.find("UPDTInitPatchInfo(LINE): the binary size exceeds flash size "
                           "limit(total = " +
                           row.total + ")\n"),
                  std::string::npos)
            << log;
        std::remove(path.c_str());
    }
}

// The boot loader's image is planned by its stat and then compared with the flash. One that grows
// in between is compared over the planned size alone: what the flash holds then is not what the
// plan would write, so it is planned for rewriting, at the planned size. The partition is read
// through a FIFO, so the image grows once the comparison has opened the partition and before it
// reads the image; without growth the same scene leaves the boot loader alone.
TEST_F(FlashPlan, ABootLoaderImageThatGrowsAfterThePlanIsComparedOverThePlannedSize)
{
    std::string image(0x18000, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = char(i * 7 + i / 251);
    const std::string tail(0x100, 'g');
    std::string partition = image + tail;
    partition.resize(0x40000, '\xFF');
    const std::string fifo = dir.file("mtd0.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char *label;
        std::string planned; // the image when the plan looks at it
        std::string grown;   // what is appended to it once the partition is opened
        bool rewritten;
    };
    const Row rows[] = {
        {"the image as the flash holds it", image + tail, "", false},
        {"the image that grows to it", image, tail, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Flash(kEb, UsualFisRecords());
        std::vector<fis_image_desc> fis = ReadFis();
        grgPartitionDevice[0].szDev = fifo.c_str();
        Image("RedBoot.msys", row.planned);
        for (int i = 0; i < gnPatchInfo; ++i)
            grgPatchInfo[i] = grgFlashPatchInfo[i];
        const pid_t feeder = ::fork();
        ASSERT_GE(feeder, 0);
        if (feeder == 0) {
            // The open waits for the comparison's; the read of the partition ends at the close.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            const int grow = ::open((patchDir + "/RedBoot.msys").c_str(), O_WRONLY | O_APPEND);
            bool ok =
                fd >= 0 && grow >= 0 &&
                ::write(grow, row.grown.data(), row.grown.size()) == ssize_t(row.grown.size());
            for (size_t done = 0; ok && done < partition.size();) {
                const ssize_t n = ::write(fd, partition.data() + done, partition.size() - done);
                ok = n > 0;
                done += n > 0 ? size_t(n) : 0;
            }
            ::_exit(ok && ::close(grow) == 0 && ::close(fd) == 0 ? 0 : 1);
        }
        NewLog();
        const std::string answer = testkit::InChildWithin(5, [&] {
            const int rc = UPDTInitPatchInfo(fis.data(), int(fis.size()));
            return std::to_string(rc) + " " + Planned(0);
        });
        int status = -1;
        EXPECT_TRUE(testkit::WaitWithin(feeder, 5, &status));
        EXPECT_EQ(status, 0) << "the feeder could not grow the image or write the partition";
        // Rewritten at the planned size; left alone with the directory's data length.
        EXPECT_EQ(answer, row.rewritten ? "0 0 40000 18000 1 1" : "0 0 40000 30000 0 0");
        const std::string log = NewLog();
        EXPECT_EQ(log.find("Skipping RedBoot.msys") == std::string::npos, row.rewritten) << log;
        std::remove((patchDir + "/RedBoot.msys").c_str());
    }
}

} // namespace
