// The simulated flash: one physical image, partitions as windows on it, partition devices as
// regular files. Strict where real NOR flash is strict, so that a missed erase, a write past a
// partition's end or a forgotten unlock shows up as a violation.
#include "sim_state.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <set>
#include <stdexcept>
#include <strings.h>
#include <unistd.h>

namespace qeltsim {

namespace {

constexpr uint32_t kMsysUnits = 967;
constexpr size_t kFisRecord = 256;

std::string Hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The file's contents, or false when it does not exist (a test removed it on purpose).
bool ReadFileIfPresent(const std::string &path, std::string &out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw std::runtime_error("platform simulator: cannot open " + path);
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("platform simulator: cannot read " + path);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool WindowEquals(const State &s, const Part &p, const std::string &c)
{
    return c.size() == p.size && std::memcmp(c.data(), s.image.data() + p.start, p.size) == 0;
}

void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Checks a partition-relative range as the MTD layer does: inside the partition and, since
// the flash erases and locks whole blocks, on physical block boundaries.
int CheckBlockRange(const State &s, const Part &p, uint32_t start, uint32_t length)
{
    if (start >= p.size || length > p.size - start)
        return EINVAL;
    if ((p.start + start) % s.eraseSize != 0 || length % s.eraseSize != 0)
        return EINVAL;
    return 0;
}

} // namespace

void Extract(State &s, size_t k)
{
    const Part &p = s.parts[k];
    std::string current;
    std::string path = s.PartPath(k);
    if (!ReadFileIfPresent(path, current) || WindowEquals(s, p, current))
        return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("platform simulator: cannot open " + path);
    bool ok = ::ftruncate(fd, p.size) == 0;
    size_t done = 0;
    while (ok && done < p.size) {
        ssize_t n =
            ::pwrite(fd, s.image.data() + p.start + done, p.size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok)
        throw std::runtime_error("platform simulator: cannot write " + path);
}

void ExtractAll(State &s)
{
    for (size_t k = 0; k < s.parts.size(); ++k)
        Extract(s, k);
}

void Sync(State &s)
{
    struct Change {
        size_t k;
        std::string c;
        std::vector<std::pair<size_t, size_t>> runs; // bytes that differ, relative [begin, end)
    };
    std::vector<Change> changes;
    for (size_t k = 0; k < s.parts.size(); ++k) {
        Part &p = s.parts[k];
        std::string c;
        if (!ReadFileIfPresent(s.PartPath(k), c) || WindowEquals(s, p, c))
            continue;
        if (c.size() > p.size)
            s.violations.push_back("wrote past end of mtd" + std::to_string(k));
        // A shorter file lost only its tail (dd without conv=notrunc truncates a regular file,
        // never a device): the flash behind the tail keeps its contents.
        size_t n = std::min<size_t>(c.size(), p.size);
        if (s.mode == Mode::Msys)
            p.datalen = static_cast<uint32_t>(n);
        Change change{k, std::move(c), {}};
        const uint8_t *flash = s.image.data() + p.start;
        const auto *data = reinterpret_cast<const uint8_t *>(change.c.data());
        for (size_t i = 0; i < n;) {
            size_t chunk = std::min<size_t>(4096, n - i);
            if (std::memcmp(flash + i, data + i, chunk) == 0) {
                i += chunk;
                continue;
            }
            for (size_t end = i + chunk; i < end; ++i) {
                if (flash[i] == data[i])
                    continue;
                if (!change.runs.empty() && change.runs.back().second == i)
                    change.runs.back().second = i + 1;
                else
                    change.runs.emplace_back(i, i + 1);
            }
        }
        changes.push_back(std::move(change));
    }

    // Two partitions that overlap and wrote different bytes to the same place: the lower
    // partition's byte is kept.
    std::set<size_t> conflicted;
    for (size_t a = 0; a < changes.size(); ++a) {
        for (size_t b = a + 1; b < changes.size(); ++b) {
            const Part &pa = s.parts[changes[a].k], &pb = s.parts[changes[b].k];
            size_t from = std::max(pa.start, pb.start);
            size_t to = std::min(pa.start + changes[a].c.size(), pb.start + changes[b].c.size());
            bool seen = false;
            for (size_t at = from; at < to; ++at) {
                uint8_t va = static_cast<uint8_t>(changes[a].c[at - pa.start]);
                uint8_t vb = static_cast<uint8_t>(changes[b].c[at - pb.start]);
                if (va == vb || va == s.image[at] || vb == s.image[at])
                    continue;
                if (!seen)
                    s.violations.push_back("mtd" + std::to_string(changes[a].k) + " and mtd" +
                                           std::to_string(changes[b].k) +
                                           " wrote different data at " +
                                           Hex(static_cast<uint32_t>(at)));
                seen = true;
                conflicted.insert(at);
            }
        }
    }

    std::set<size_t> conflictApplied;
    for (const Change &change : changes) {
        const Part &p = s.parts[change.k];
        std::string where = "mtd" + std::to_string(change.k) + "+";
        bool lockedSeen = false, norSeen = false;
        for (const auto &[begin, end] : change.runs) {
            for (size_t i = begin; i < end; ++i) {
                size_t at = p.start + i;
                auto v = static_cast<uint8_t>(change.c[i]);
                if (conflicted.count(at) && !conflictApplied.insert(at).second)
                    continue;
                if (s.locked.count(static_cast<uint32_t>(at / s.eraseSize))) {
                    if (!lockedSeen)
                        s.violations.push_back("write to locked block at " + where +
                                               Hex(static_cast<uint32_t>(i)));
                    lockedSeen = true;
                    continue; // a locked block ignores programming
                }
                if (s.mode == Mode::Nor) {
                    if ((v & ~s.image[at]) != 0 && !norSeen) {
                        s.violations.push_back("0->1 programming without erase at " + where +
                                               Hex(static_cast<uint32_t>(i)));
                        norSeen = true;
                    }
                    s.image[at] &= v;
                } else {
                    s.image[at] = v;
                }
            }
        }
        s.imageDirty = true;
    }
    ExtractAll(s);
}

int FlashGetInfo(State &s, size_t k, void *pInfo)
{
    mtd_info_user info{};
    info.type = MTD_NORFLASH;
    info.flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
    info.size = s.parts[k].size;
    info.erasesize = s.eraseSize;
    info.writesize = 1;
    std::memcpy(pInfo, &info, sizeof info);
    return 0;
}

int FlashErase(State &s, size_t k, uint32_t start, uint32_t length)
{
    const Part &p = s.parts[k];
    if (length == 0)
        return EINVAL;
    if (int err = CheckBlockRange(s, p, start, length))
        return err;
    uint32_t from = p.start + start;
    for (uint32_t b = from / s.eraseSize; b < (from + length) / s.eraseSize; ++b)
        if (s.locked.count(b))
            return EIO;
    std::fill_n(s.image.begin() + from, length, uint8_t{0xFF});
    s.imageDirty = true;
    ExtractAll(s);
    return 0;
}

int FlashLock(State &s, size_t k, uint32_t start, uint32_t length, bool lock)
{
    const Part &p = s.parts[k];
    if (int err = CheckBlockRange(s, p, start, length))
        return err;
    uint32_t from = p.start + start;
    for (uint32_t b = from / s.eraseSize; b < (from + length) / s.eraseSize; ++b) {
        if (lock)
            s.locked.insert(b);
        else
            s.locked.erase(b);
    }
    return 0;
}

int FlashSetRange(State &s, size_t k, uint32_t start, uint32_t size)
{
    // Lenient on alignment unless asked, so that the flash engine's own alignment check is
    // reachable; overlap with other partitions is allowed since partitions move one at a time.
    if (size == 0 || uint64_t{start} + size > s.FlashSize())
        return EINVAL;
    if (s.strictResize && (start % s.eraseSize != 0 || size % s.eraseSize != 0))
        return EINVAL;
    s.parts[k].start = start;
    s.parts[k].size = size;
    Extract(s, k);
    return 0;
}

int FlashSetFisEntry(State &s, size_t k, const uint8_t *pEntry)
{
    const char *name = reinterpret_cast<const char *>(pEntry);
    if (std::memchr(name, '\0', 16) == nullptr)
        return EINVAL;
    const Part &p = s.parts[k];
    for (size_t off = 0; off + kFisRecord <= p.size; off += kFisRecord) {
        uint8_t *rec = s.image.data() + p.start + off;
        if (rec[0] == 0xFF)
            break;
        char recName[17] = {};
        std::memcpy(recName, rec, 16);
        if (strcasecmp(recName, name) != 0)
            continue;
        // The kernel rewrites the directory block itself: no erase is asked of the caller.
        PutLe32(rec + 16, GetLe32(pEntry + 16));
        PutLe32(rec + 24, GetLe32(pEntry + 20));
        PutLe32(rec + 32, GetLe32(pEntry + 24));
        s.imageDirty = true;
        ExtractAll(s);
        return 0;
    }
    return ENOENT;
}

int MsysFormat(State &s, unsigned long units)
{
    if (units != kMsysUnits || s.FlashSize() / s.eraseSize != kMsysUnits)
        return EINVAL;
    std::fill(s.image.begin(), s.image.end(), uint8_t{0xFF});
    s.imageDirty = true;
    for (size_t k = 0; k < s.parts.size(); ++k) {
        s.parts[k].start = 0;
        s.parts[k].size = k == 0 ? s.FlashSize() : 0;
        s.parts[k].datalen = 0;
    }
    ExtractAll(s);
    return 0;
}

int MsysPartition(State &s, const uint32_t *pUnits)
{
    uint64_t total = 0;
    for (size_t k = 0; k < 8; ++k) {
        if (pUnits[k] == 0)
            return EINVAL;
        total += pUnits[k];
    }
    if (total > s.FlashSize() / s.eraseSize || s.parts.size() != 8)
        return EINVAL;
    uint32_t start = 0;
    for (size_t k = 0; k < 8; ++k) {
        s.parts[k].start = start;
        s.parts[k].size = pUnits[k] * s.eraseSize;
        s.parts[k].datalen = 0;
        start += s.parts[k].size;
    }
    ExtractAll(s);
    return 0;
}

int MsysTable(const State &s, uint8_t *pTable)
{
    for (size_t k = 0; k < 8; ++k) {
        PutLe32(pTable + 8 * k, k < s.parts.size() ? s.parts[k].size : 0);
        PutLe32(pTable + 8 * k + 4, k < s.parts.size() ? s.parts[k].datalen : 0);
    }
    return 0;
}

} // namespace qeltsim
