// The platform simulator as tests drive it. One Sim is the whole simulated platform of a test:
// a flash image with partitions as windows on it, the BIOS driver and the flash driver's buffer.
// Partition k is a regular file at <devDir>/mtdk and the BIOS driver <devDir>/qeltbios, so dd,
// cksum and plain reads and writes work on them; every seam request first picks up what plain
// writes put into the partition files, and a program linked with the write hook (ProgramWrite)
// programs its own writes at once. The state lives in a file, exported to child processes
// as QELT_SIM_STATE, so the updater a test starts works on the same platform.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qeltsim {

struct FlashPartition {
    std::string name; // for diagnostics (the /proc/mtd style table)
    uint32_t start = 0;
    uint32_t size = 0;
};

// One FIS directory record as a fixture writes it; other fields are zero.
struct FisRecord {
    std::string name;
    uint32_t flashBase = 0;
    uint32_t size = 0;
    uint32_t dataLength = 0;
};

class Sim {
  public:
    // Binds the state file statePath (made empty) to this process and its children.
    explicit Sim(std::string statePath);
    // Unbinds it; the files stay for the test's temporary directory to remove.
    ~Sim();
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    // NOR flash of flashSize bytes, all erased (0xFF), with partitions mtd0.. as given.
    void SetupNor(const std::string &devDir, uint32_t flashSize, uint32_t eraseSize,
                  const std::vector<FlashPartition> &parts);
    // The usual NOR layout (3.25 MiB, erase block 0x20000, RedBoot, zImage, rd.gz, vendor,
    // RedBoot Config, FIS Directory) with the FIS directory in mtd5 describing it.
    void SetupDefaultNor(const std::string &devDir);
    static std::vector<FlashPartition> DefaultNorLayout();
    // The second engine's flash: 967 units of 16 KiB, mtd0..7 laid out back to back.
    void SetupMsys(const std::string &devDir, const std::array<uint32_t, 8> &units);
    // Only the BIOS driver (and the driver buffer), no flash.
    void SetupBios(const std::string &devDir);

    // Fixture content written straight into the physical flash, bypassing the flash rules.
    void WriteRaw(uint32_t offset, const std::string &bytes);
    // The directory records at the start of partition k, then the 0xFF end marker.
    void WriteFisDirectory(size_t k, const std::vector<FisRecord> &records);
    void SetLocked(uint32_t offset, uint32_t length, bool locked); // physical, whole blocks
    // Wears out the physical range [offset, offset + length): the bits of `stuck` no longer
    // program there and read 1 whatever is written; an erase still works.
    void SetStuckBits(uint32_t offset, uint32_t length, uint8_t stuck);
    void SetStrictResize(bool strict); // refuse unaligned partition-size requests
    void SetDataLength(size_t k, uint32_t length);
    // Makes the nth (1-based; 0: every) request named `request` on `device` fail with err.
    // Names are those of the log; "*" matches any request or device.
    void FailRequest(const std::string &request, const std::string &device, unsigned nth, int err);
    // What a request answers when it succeeds (default 0); negative: it fails with -1 and that
    // errno before doing anything.
    void SetResult(const std::string &request, int result);
    void SetBiosClock(uint8_t sec, uint8_t min, uint8_t hour);

    // Picks up plain writes into the partition files, as every request does; the inspectors
    // below do it first as well.
    void Sync();
    // Every request, oldest first: "MEMERASE /dev/mtd1 0x00000000+0x00080000 -> 0".
    std::vector<std::string> Log();
    // The records the BIOS driver was handed with `request` ("BIOSSCHEDULE", "BIOSHWCMD"), byte
    // for byte, oldest first; ClearLog clears them too.
    std::vector<std::string> Received(const std::string &request);
    void ClearLog();
    // The program making the nth (1-based) request named `request` on `device` dies of SIGKILL
    // before it is served, as at a kill or a power cut then; the log shows it as killed.
    void KillAtRequest(const std::string &request, const std::string &device, unsigned nth);
    // Follows what a power cut would keep of the files directly in dir: a sync, syncfs or fsync
    // of a program linked with the sync hook makes those it covers durable. An erase of
    // partition k while dir holds its backup "mtd_<k's name>" changed since then is a violation.
    void WatchDurable(const std::string &dir);
    // At each sync or syncfs, in order: every followed file, what it held (Fingerprint) and
    // whether the call made it durable.
    struct SyncedFile {
        uint64_t fingerprint = 0;
        bool durable = false;
    };
    std::vector<std::map<std::string, SyncedFile>> Syncs();
    static uint64_t Fingerprint(const std::string &bytes);

    // Breaches of the flash rules seen so far; a sound run leaves it empty.
    std::vector<std::string> Violations();
    void ClearViolations();
    std::string Image();
    std::string Image(uint32_t offset, uint32_t length);
    FlashPartition Partition(size_t k);
    uint32_t DataLength(size_t k);
    bool Locked(uint32_t offset); // the physical block holding offset
    bool DriverBufferReserved();
    // The partitions as /proc/mtd shows them, for failure messages.
    std::string Table();

    std::string DevicePath(size_t k);
    std::string BiosPath();
    const std::string &StatePath() const { return path_; }

  private:
    std::string path_;
};

// The write path of a program on the simulator (one linked with qeltsim_write_hook): n bytes for
// fd at its file position. Into a partition file of the platform bound to the process they are
// programmed at once, as NOR flash programs them (only bits that are 1 can clear, nothing in a
// locked block or a worn bit), and the file then reads what the flash holds; a 0->1 change is
// also a violation. A partition file is the one at its path at the time of the write; one
// replaced while this process held it open still writes that partition, as a device's
// descriptor does. Every other write goes to `plain`, as does one past a partition's end (the
// next request reports it). Returns as write(2) does.
using PlainWrite = ssize_t (*)(int, const void *, size_t);
ssize_t ProgramWrite(int fd, const void *buf, size_t n, PlainWrite plain);

// What a program's own sync call made durable (sim_sync_hook.cpp): everything, the file system
// of fd, or the file fd alone. Does nothing for a program not bound to a platform.
enum class SyncScope { All, FileSystem, File };
void NoteSync(SyncScope scope, int fd);

// The errno that a rule of FailRequest("SYNCFS", "*", n, err) makes the program's syncfs call
// fail with, counting this call; 0 when none fires, or for a program not bound to a platform.
// Only rules naming SYNCFS count it: a rule for every request ("*") sweeps the platform's.
int SyncFault();

} // namespace qeltsim
