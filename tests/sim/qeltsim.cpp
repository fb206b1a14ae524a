/*
 * Implements the Sim that tests drive, keeping the whole platform in a state file so that this
 * process and the programs it starts work on one flash. Each call opens a Session on the path,
 * runs Sync so that bytes written into partition files with plain writes reach the image, reads or
 * changes the state, and saves it. Reset builds a fresh platform: an all-0xFF image, one file per
 * partition holding its window and an empty BIOS driver file. The constructor empties the state
 * and exports its path in QELT_SIM_STATE. A Setup call has to come before fixture writers such as
 * WriteFisDirectory, which look partitions up in the saved state.
 */
#include "qeltsim.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "sim_state.hpp"

namespace qeltsim {

namespace {

// NoteSync and SyncFault read this same variable name with getenv, which is how a child process
// finds the state file.
constexpr const char *kStateVariable = "QELT_SIM_STATE";

// Loads the state, lets f work on it after a sync and saves it again.
template <typename F> auto With(const std::string &path, F f)
{
    Session session(path);
    // Syncing first means f sees what a child wrote into the partition files, and the Save below
    // stores those bytes along with f's change.
    Sync(session.state());
    // One helper serves both lambdas that return nothing and lambdas that return a value. If f
    // throws, for example on a range check, Save is never reached.
    if constexpr (std::is_void_v<decltype(f(session.state()))>) {
        f(session.state());
        session.Save();
    } else {
        auto result = f(session.state());
        session.Save();
        return result;
    }
}

void CreateFile(const std::string &path, const uint8_t *data, size_t size)
{
    // O_TRUNC cuts a file left from an earlier layout down to the new partition size.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("platform simulator: cannot create " + path);
    // A size of 0 skips write, so the BIOS file's null data pointer is never passed on. A short
    // write counts as a failure and is not retried.
    bool ok = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    // The descriptor is closed before throwing, so a failed write leaks no fd.
    if (!ok)
        throw std::runtime_error("platform simulator: cannot write " + path);
}

// A fresh platform: erased flash of flashSize bytes, partition files and the BIOS driver file.
void Reset(const std::string &path, const std::string &devDir, Mode mode, uint32_t flashSize,
           uint32_t eraseSize, const std::vector<FlashPartition> &parts)
{
    std::filesystem::create_directories(devDir);
    Session session(path);
    State &fresh = session.state();
    fresh.ClearAllButImage();
    fresh.devDir = devDir;
    fresh.mode = mode;
    fresh.eraseSize = eraseSize;
    for (const FlashPartition &layout : parts) {
        // The sum is taken in 64 bits so that an end past 4 GiB cannot wrap. For example,
        // 0xFFFF0000 + 0x20000 would wrap to 0x10000 in 32 bits and slip through. Overlaps between
        // partitions are not checked.
        if (uint64_t{layout.start} + layout.size > flashSize)
            throw std::invalid_argument("platform simulator: partition beyond the flash");
        fresh.parts.push_back({layout.start, layout.size, 0, layout.name});
    }
    // With flashSize 0, as SetupBios passes it, the image is empty and there are no partitions to
    // write.
    fresh.image.Replace(flashSize, 0xFF);
    for (size_t k = 0; k < fresh.parts.size(); ++k)
        CreateFile(fresh.PartPath(k), fresh.image.data() + fresh.parts[k].start,
                   fresh.parts[k].size);
    CreateFile(fresh.BiosPath(), nullptr, 0);
    // The state is saved only after every file exists, so a throw above leaves nothing of the new
    // layout stored.
    session.Save();
}

// Little-endian store: v = 0x00140000 at 16 puts 00 00 14 00 into bytes 16 to 19. The caller must
// leave four bytes at `at`.
void PutLe32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

} // namespace

Sim::Sim(std::string statePath) : path_(std::move(statePath))
{
    Session session(path_);
    session.state().ClearAllButImage();
    session.state().image.Replace(0, 0xFF); // none left from an earlier run
    session.Save();
    ::setenv(kStateVariable, path_.c_str(), 1);
}

// The variable is removed only while it still names this path, so a Sim bound to another state
// file later keeps its binding.
Sim::~Sim()
{
    const char *bound = std::getenv(kStateVariable);
    if (bound && path_ == bound)
        ::unsetenv(kStateVariable);
}

void Sim::SetupNor(const std::string &devDir, uint32_t flashSize, uint32_t eraseSize,
                   const std::vector<FlashPartition> &parts)
{
    Reset(path_, devDir, Mode::Nor, flashSize, eraseSize, parts);
}

// The partitions lie back to back. Every start and size is a multiple of 0x20000, and the last one
// ends at 0x320000 + 0x20000 = 0x340000.
std::vector<FlashPartition> Sim::DefaultNorLayout()
{
    // clang-format off
    return {
        {"RedBoot",        0x000000, 0x040000},
        {"zImage",         0x040000, 0x100000},
        {"rd.gz",          0x140000, 0x180000},
        {"vendor",         0x2C0000, 0x040000},
        {"RedBoot Config", 0x300000, 0x020000},
        {"FIS Directory",  0x320000, 0x020000},
    };
    // clang-format on
}

void Sim::SetupDefaultNor(const std::string &devDir)
{
    std::vector<FlashPartition> layout = DefaultNorLayout();
    // 0x340000 is exactly where the FIS Directory partition ends, so the layout fills the flash.
    SetupNor(devDir, 0x340000, 0x20000, layout);
    std::vector<FisRecord> records;
    for (const FlashPartition &p : layout)
        records.push_back({p.name, p.start, p.size, p.size});
    // Index 5 is FIS Directory. WriteFisDirectory looks it up through Partition, so this call has
    // to follow SetupNor.
    WriteFisDirectory(5, records);
}

void Sim::SetupMsys(const std::string &devDir, const std::array<uint32_t, 8> &units)
{
    constexpr uint32_t kUnit = 16384;
    std::vector<FlashPartition> parts;
    uint32_t start = 0;
    for (size_t k = 0; k < units.size(); ++k) {
        // A partition of u units covers u * 16384 bytes. With units 100 and 200, mtd1 starts at
        // 0x190000 and mtd2 at 0x4B0000. If the units add up to more than 967, Reset throws.
        parts.push_back({"mtd" + std::to_string(k), start, units[k] * kUnit});
        start += units[k] * kUnit;
    }
    // The flash is always 967 units, whatever units holds, and the unit doubles as the erase size.
    Reset(path_, devDir, Mode::Msys, 967 * kUnit, kUnit, parts);
}

void Sim::SetupBios(const std::string &devDir)
{
    Reset(path_, devDir, Mode::Nor, 0, 0, {});
}

void Sim::WriteRaw(uint32_t offset, const std::string &bytes)
{
    With(path_, [&](State &s) {
        // A raw write skips lock, worn-bit and erase checks; only the bound against the image size
        // applies.
        if (uint64_t{offset} + bytes.size() > s.image.size())
            throw std::invalid_argument("platform simulator: raw write beyond the flash");
        // An empty write at offset == size passes the check and changes nothing.
        if (!bytes.empty())
            std::memcpy(s.image.Write(offset, bytes.size()), bytes.data(), bytes.size());
    });
}

void Sim::WriteFisDirectory(size_t k, const std::vector<FisRecord> &records)
{
    std::string dir;
    for (const FisRecord &r : records) {
        std::string rec(256, '\0');
        // The name is cut to 15 bytes, so byte 15 stays NUL. FlashSetFisEntry requires a NUL
        // within the first 16 bytes.
        rec.replace(0, std::min<size_t>(r.name.size(), 15), r.name.substr(0, 15));
        PutLe32(rec, 16, r.flashBase);
        PutLe32(rec, 24, r.size);
        PutLe32(rec, 32, r.dataLength);
        dir += rec;
    }
    // A record whose first byte is 0xFF ends the directory for FlashSetFisEntry. Two records plus
    // this marker make 768 bytes, and only the flash end bounds them, not the partition's.
    dir += std::string(256, '\xFF');
    WriteRaw(Partition(k).start, dir);
}

void Sim::SetLocked(uint32_t offset, uint32_t length, bool locked)
{
    With(path_, [&](State &s) {
        // The first block is rounded down and the end is rounded down too. With erase size
        // 0x20000, offset 0x10000 and length 0x20000 lock only block 0: a partly covered head is
        // included, a partly covered tail is not.
        for (uint32_t b = offset / s.eraseSize; b < (uint64_t{offset} + length) / s.eraseSize;
             ++b) {
            if (locked)
                s.locked.insert(b);
            else
                s.locked.erase(b);
        }
    });
}

void Sim::SetStuckBits(uint32_t offset, uint32_t length, uint8_t stuck)
{
    With(path_, [&](State &s) {
        if (uint64_t{offset} + length > s.image.size())
            throw std::invalid_argument("platform simulator: worn range beyond the flash");
        // A zero length or mask adds nothing. Ranges only accumulate, and where they overlap
        // StuckAt ORs their masks.
        if (length != 0 && stuck != 0)
            s.worn.push_back({offset, offset + length, stuck});
    });
}

void Sim::SetStrictResize(bool strict)
{
    With(path_, [&](State &s) { s.strictResize = strict; });
}

void Sim::SetDataLength(size_t k, uint32_t length)
{
    // at throws out_of_range for an unknown k, before anything is saved.
    With(path_, [&](State &s) { s.parts.at(k).datalen = length; });
}

void Sim::FailRequest(const std::string &request, const std::string &device, unsigned nth, int err)
{
    // The last field is the match count, starting at 0; SyncFault raises it on each counted call.
    With(path_, [&](State &s) { s.faults.push_back({request, device, nth, err, 0}); });
}

void Sim::KillAtRequest(const std::string &request, const std::string &device, unsigned nth)
{
    // This goes into the same fault list as FailRequest, with -SIGKILL in the err field.
    With(path_, [&](State &s) { s.faults.push_back({request, device, nth, -SIGKILL, 0}); });
}

void Sim::WatchDurable(const std::string &dir)
{
    // A directory added twice is scanned twice by NoteSync, so its files appear twice in each sync
    // record.
    With(path_, [&](State &s) { s.watched.push_back(dir); });
}

std::vector<std::map<std::string, Sim::SyncedFile>> Sim::Syncs()
{
    return With(path_, [](State &s) {
        std::vector<std::map<std::string, SyncedFile>> out;
        for (const std::vector<qeltsim::SyncedFile> &files : s.syncs) {
            std::map<std::string, SyncedFile> seen;
            for (const qeltsim::SyncedFile &f : files)
                seen[f.path] = {f.fingerprint, f.durable};
            out.push_back(seen);
        }
        return out;
    });
}

void Sim::SetResult(const std::string &request, int result)
{
    With(path_, [&](State &s) { s.results[request] = result; });
}

void Sim::SetBiosClock(uint8_t sec, uint8_t min, uint8_t hour)
{
    With(path_, [&](State &s) {
        s.clock[0] = sec;
        s.clock[1] = min;
        s.clock[2] = hour;
    });
}

void Sim::Sync()
{
    With(path_, [](State &) {});
}

std::vector<std::string> Sim::Log()
{
    return With(path_, [](State &s) { return s.log; });
}

std::vector<std::string> Sim::Received(const std::string &request)
{
    return With(path_, [&](State &s) {
        std::vector<std::string> records;
        // The pairs are kept in arrival order, so the filter returns the records oldest first.
        for (const auto &[name, bytes] : s.received)
            if (name == request)
                records.push_back(bytes);
        return records;
    });
}

void Sim::ClearLog()
{
    With(path_, [](State &s) {
        s.log.clear();
        s.received.clear();
    });
}

std::vector<std::string> Sim::Violations()
{
    return With(path_, [](State &s) { return s.violations; });
}

void Sim::ClearViolations()
{
    With(path_, [](State &s) { s.violations.clear(); });
}

std::string Sim::Image()
{
    return With(path_, [](State &s) {
        return std::string(reinterpret_cast<const char *>(s.image.data()), s.image.size());
    });
}

std::string Sim::Image(uint32_t offset, uint32_t length)
{
    // The whole image is copied before cutting. substr throws when offset is past the end and
    // shortens a length that runs past it.
    return Image().substr(offset, length);
}

FlashPartition Sim::Partition(size_t k)
{
    return With(path_, [&](State &s) {
        const Part &p = s.parts.at(k);
        // This reflects the current window, which FlashSetRange or MsysPartition may have moved
        // since setup.
        return FlashPartition{p.name, p.start, p.size};
    });
}

uint32_t Sim::DataLength(size_t k)
{
    return With(path_, [&](State &s) { return s.parts.at(k).datalen; });
}

bool Sim::Locked(uint32_t offset)
{
    return With(path_, [&](State &s) { return s.locked.count(offset / s.eraseSize) != 0; });
}

bool Sim::DriverBufferReserved()
{
    return With(path_, [](State &s) { return s.driverBufferReserved; });
}

std::string Sim::Table()
{
    return With(path_, [](State &s) {
        std::string table = "dev:    size   erasesize  name\n";
        for (size_t k = 0; k < s.parts.size(); ++k) {
            // snprintf cuts an overlong name to fit 96 bytes. A typical line is: mtd0: 00040000
            // 00020000 "RedBoot" (at 00000000).
            char line[96];
            std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\" (at %08x)\n", k,
                          s.parts[k].size, s.eraseSize, s.parts[k].name.c_str(), s.parts[k].start);
            table += line;
        }
        return table;
    });
}

std::string Sim::DevicePath(size_t k)
{
    return With(path_, [&](State &s) { return s.PartPath(k); });
}

std::string Sim::BiosPath()
{
    return With(path_, [](State &s) { return s.BiosPath(); });
}

} // namespace qeltsim
