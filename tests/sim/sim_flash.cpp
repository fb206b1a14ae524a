// The simulated flash: one physical image, partitions as windows on it, partition devices as
// regular files. Strict where real NOR flash is strict, so that a missed erase, a write past a
// partition's end or a forgotten unlock shows up as a violation.
#include "sim_pace.hpp"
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
#include <sys/stat.h>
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

constexpr size_t kChunk = 4096;
// The modification time a partition file is stamped with once it is known to equal its window:
// no write ever sets it.
constexpr timespec kSyncedMtime = {1, 0};

// The file's contents, or false when it does not exist (a test removed it on purpose). Reads
// straight into out, whose capacity a caller may keep from call to call.
bool ReadFileIfPresent(const std::string &path, std::string &out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        Fail("cannot open", path);
    }
    struct stat st;
    size_t got = 0;
    out.resize(::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) + 1 : 65536);
    for (;;) {
        if (got == out.size())
            out.resize(2 * out.size()); // it grew while being read
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            Fail("cannot read", path);
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return true;
}

// Buffers for whole partition files, kept for the process's next request.
std::vector<std::string> &SpareBuffers()
{
    static std::vector<std::string> spare;
    return spare;
}

std::string TakeBuffer()
{
    std::vector<std::string> &spare = SpareBuffers();
    if (spare.empty())
        return {};
    std::string b = std::move(spare.back());
    spare.pop_back();
    return b;
}

bool AllErased(const uint8_t *p, size_t length)
{
    return length == 0 || (p[0] == 0xFF && std::memcmp(p, p + 1, length - 1) == 0);
}

// Compares bytes with the flash at `at`, reading the flash only where it is not known erased.
bool SameAsFlash(const State &s, size_t at, const uint8_t *bytes, size_t length)
{
    if (s.image.Erased(at, length))
        return AllErased(bytes, length);
    s.image.Prefault(at, length);
    return std::memcmp(s.image.data() + at, bytes, length) == 0;
}

bool WindowEquals(const State &s, const Part &p, const std::string &c)
{
    return c.size() == p.size &&
           SameAsFlash(s, p.start, reinterpret_cast<const uint8_t *>(c.data()), p.size);
}

FileSig &SigOf(State &s, size_t k)
{
    if (s.synced.size() <= k)
        s.synced.resize(k + 1);
    return s.synced[k];
}

// Marks partition file k as equal to its window from now on.
void Stamp(State &s, size_t k)
{
    std::string path = s.PartPath(k);
    const timespec times[2] = {{0, UTIME_OMIT}, kSyncedMtime};
    struct stat st;
    FileSig &sig = SigOf(s, k);
    sig = FileSig{};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || ::stat(path.c_str(), &st) != 0)
        return; // unknown: read again next time
    sig = {static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
           static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

// Whether partition file k is, unread, still what it was when last stamped. False also when
// it does not exist.
bool StillSynced(State &s, size_t k)
{
    struct stat st;
    if (::stat(s.PartPath(k).c_str(), &st) != 0) {
        if (errno != ENOENT)
            Fail("cannot read", s.PartPath(k));
        return false;
    }
    const FileSig &sig = SigOf(s, k);
    return sig.ino != 0 && st.st_mtim.tv_sec == kSyncedMtime.tv_sec &&
           st.st_mtim.tv_nsec == kSyncedMtime.tv_nsec && uint64_t(st.st_ino) == sig.ino &&
           uint64_t(st.st_size) == sig.size && st.st_size == s.parts[k].size &&
           st.st_ctim.tv_sec == sig.ctimeSec && st.st_ctim.tv_nsec == sig.ctimeNsec;
}

// Whether programming src over dst (NOR: bits only clear) would have to set a bit.
bool NeedsErase(const uint8_t *dst, const uint8_t *src, size_t len)
{
    uint64_t rising = 0;
    size_t d = 0;
    for (; d + 8 <= len; d += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + d, 8);
        std::memcpy(&b, src + d, 8);
        rising |= b & ~a;
    }
    for (; d < len; ++d)
        rising |= static_cast<uint8_t>(src[d] & ~dst[d]);
    return rising != 0;
}

// Rewrites partition file k whole from the image when it differs, on the same inode.
void Extract(State &s, size_t k)
{
    const Part &p = s.parts[k];
    std::string current;
    std::string path = s.PartPath(k);
    if (!ReadFileIfPresent(path, current))
        return;
    if (!WindowEquals(s, p, current)) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            Fail("cannot open", path);
        if (::ftruncate(fd, p.size) != 0) {
            ::close(fd);
            Fail("cannot truncate", path);
        }
        try {
            WriteAllAt(fd, s.image.data() + p.start, p.size, 0, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
    Stamp(s, k);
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

// The bits that do not program at physical offset at: none, or those of the worn ranges there.
uint8_t StuckAt(const State &s, size_t at)
{
    uint8_t stuck = 0;
    for (const Worn &w : s.worn)
        if (w.begin <= at && at < w.end)
            stuck |= w.stuck;
    return stuck;
}

bool WornTouches(const State &s, size_t begin, size_t end)
{
    for (const Worn &w : s.worn)
        if (w.begin < end && begin < w.end)
            return true;
    return false;
}

// Which breaches one change has reported already: one of each kind is enough.
struct Seen {
    bool locked = false, rising = false;
};

// Programs len bytes at offset of partition k as the flash does, one erase block at a time since
// blocks lock one by one: a locked block ignores programming; NOR only clears bits, and a worn
// range not even all of those; the second engine's flash takes the bytes as they are. Of bytes
// that two partitions wrote differently (`conflicted`), the first program wins. Returns whether
// the flash now holds exactly these bytes.
bool ProgramRun(State &s, size_t k, size_t offset, const uint8_t *data, size_t length, Seen &seen,
                const std::set<size_t> &conflicted, std::set<size_t> &conflictApplied)
{
    PaceTakenIn(length);
    const Part &p = s.parts[k];
    std::string where = "mtd" + std::to_string(k) + "+";
    bool exact = true;
    for (size_t i = offset; i < offset + length;) {
        size_t at = p.start + i;
        size_t end = std::min(offset + length, i + (s.eraseSize - at % s.eraseSize));
        const uint8_t *src = data + (i - offset);
        size_t len = end - i;
        if (s.locked.count(static_cast<uint32_t>(at / s.eraseSize))) {
            const uint8_t *flash = s.image.data() + at;
            size_t d = 0;
            while (d < len && flash[d] == src[d])
                ++d;
            if (d < len) {
                exact = false;
                if (!seen.locked)
                    s.violations.push_back("write to locked block at " + where +
                                           Hex(static_cast<uint32_t>(i + d)));
                seen.locked = true;
            }
            i = end;
            continue;
        }
        auto firstConflict = conflicted.lower_bound(at);
        bool contested = firstConflict != conflicted.end() && *firstConflict < at + len;
        bool worn = s.mode == Mode::Nor && WornTouches(s, at, at + len);
        // Programming without a 1 to set leaves exactly the new bytes.
        if (!contested && !worn &&
            (s.mode == Mode::Msys || s.image.Erased(at, len) ||
             !NeedsErase(s.image.data() + at, src, len))) {
            s.image.Store(at, src, len);
            i = end;
            continue;
        }
        uint8_t *dst = s.image.Write(at, len);
        for (size_t d = 0; d < len; ++d) {
            if (contested && conflicted.count(at + d) && !conflictApplied.insert(at + d).second) {
                exact = exact && dst[d] == src[d];
                continue;
            }
            if (s.mode == Mode::Nor) {
                if ((src[d] & ~dst[d]) != 0) {
                    if (!seen.rising)
                        s.violations.push_back("0->1 programming without erase at " + where +
                                               Hex(static_cast<uint32_t>(i + d)));
                    seen.rising = true;
                }
                dst[d] &= worn ? src[d] | StuckAt(s, at + d) : src[d];
            } else {
                dst[d] = src[d];
            }
            exact = exact && dst[d] == src[d];
        }
        i = end;
    }
    return exact;
}

} // namespace

void ExtractAll(State &s)
{
    for (size_t k = 0; k < s.parts.size(); ++k)
        Extract(s, k);
}

void WriteBack(State &s, const std::vector<Part> &before)
{
    bool moved = before.size() != s.parts.size();
    for (size_t k = 0; !moved && k < s.parts.size(); ++k)
        moved = before[k].start != s.parts[k].start || before[k].size != s.parts[k].size;
    // A file that Sync found different and could not take in as it is (a locked block, a bit
    // to set, a conflict, another size) goes back to the image even when nothing else changed.
    bool unsettled = false;
    if (s.inSync.size() == s.parts.size())
        unsettled = std::find(s.inSync.begin(), s.inSync.end(), false) != s.inSync.end();
    if (!moved && s.image.changes().empty() && !unsettled)
        return;
    for (size_t k = 0; k < s.parts.size(); ++k) {
        const Part &p = s.parts[k];
        bool same = k < before.size() && before[k].start == p.start && before[k].size == p.size;
        if (!same || k >= s.inSync.size() || !s.inSync[k]) {
            Extract(s, k);
            continue;
        }
        // The file equals the window as the session found it: only the changes are written.
        std::string path = s.PartPath(k);
        int fd = -1;
        try {
            for (const FlashImage::Range &r : s.image.changes()) {
                size_t from = std::max<size_t>(r.begin, p.start);
                size_t to = std::min<size_t>(r.end, size_t{p.start} + p.size);
                if (r.origin == k || from >= to)
                    continue;
                if (fd < 0 && (fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC)) < 0)
                    Fail("cannot open", path);
                s.image.CopyOut(fd, from, to - from, from - p.start, path);
            }
        } catch (...) {
            if (fd >= 0)
                ::close(fd);
            throw;
        }
        if (fd >= 0) {
            ::close(fd);
            Stamp(s, k);
        }
    }
}

// A partition written all over after its erase, as a flash patch does: every byte programs as
// it is, so the file goes into the image by an in-kernel copy instead of a comparison. Only for a
// NOR window known erased, holding no locked block, shared with no other partition, and a file of
// the window's size.
bool TakeWholeIntoErased(State &s, size_t k)
{
    const Part &p = s.parts[k];
    if (s.mode != Mode::Nor || p.size == 0 || s.eraseSize == 0 || !s.image.Erased(p.start, p.size))
        return false;
    auto lock = s.locked.lower_bound(p.start / s.eraseSize);
    if (lock != s.locked.end() &&
        *lock < (size_t{p.start} + p.size + s.eraseSize - 1) / s.eraseSize)
        return false;
    for (size_t j = 0; j < s.parts.size(); ++j)
        if (j != k && s.parts[j].start < p.start + p.size &&
            p.start < s.parts[j].start + s.parts[j].size)
            return false;
    std::string path = s.PartPath(k);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            Fail("cannot open", path);
        return false;
    }
    struct stat st;
    bool whole = ::fstat(fd, &st) == 0 && st.st_size == p.size;
    try {
        if (whole)
            s.image.StoreFrom(fd, p.start, p.size, k, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (whole) {
        Stamp(s, k);
        PaceTakenIn(p.size);
    }
    return whole;
}

void Sync(State &s)
{
    struct Change {
        size_t k;
        std::string c;
        std::vector<std::pair<size_t, size_t>> runs; // chunks that differ, relative [begin, end)
    };
    s.inSync.assign(s.parts.size(), false);
    std::vector<Change> changes;
    for (size_t k = 0; k < s.parts.size(); ++k) {
        Part &p = s.parts[k];
        if (StillSynced(s, k)) {
            s.inSync[k] = true;
            continue;
        }
        if (TakeWholeIntoErased(s, k)) {
            s.inSync[k] = true;
            continue;
        }
        std::string c = TakeBuffer();
        bool present = ReadFileIfPresent(s.PartPath(k), c);
        if (!present || WindowEquals(s, p, c)) {
            SpareBuffers().push_back(std::move(c));
            if (present)
                Stamp(s, k);
            else
                SigOf(s, k) = FileSig{};
            s.inSync[k] = present;
            continue;
        }
        if (c.size() > p.size)
            s.violations.push_back("wrote past end of mtd" + std::to_string(k));
        // A shorter file lost only its tail (dd without conv=notrunc truncates a regular file,
        // never a device): the flash behind the tail keeps its contents.
        size_t n = std::min<size_t>(c.size(), p.size);
        if (s.mode == Mode::Msys)
            p.datalen = static_cast<uint32_t>(n);
        Change change{k, std::move(c), {}};
        const auto *data = reinterpret_cast<const uint8_t *>(change.c.data());
        for (size_t i = 0; i < n; i += kChunk) {
            size_t end = std::min(n, i + kChunk);
            if (SameAsFlash(s, p.start + i, data + i, end - i))
                continue;
            if (!change.runs.empty() && change.runs.back().second == i)
                change.runs.back().second = end;
            else
                change.runs.emplace_back(i, end);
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
        const auto *data = reinterpret_cast<const uint8_t *>(change.c.data());
        Seen seen;
        bool exact = change.c.size() == s.parts[change.k].size; // the file holds its window
        size_t firstRange = s.image.changes().size();
        for (const auto &[runBegin, runEnd] : change.runs)
            exact = ProgramRun(s, change.k, runBegin, data + runBegin, runEnd - runBegin, seen,
                               conflicted, conflictApplied) &&
                    exact;
        if (exact) {
            s.image.SetOrigin(firstRange, change.k);
            Stamp(s, change.k);
            s.inSync[change.k] = true;
        }
    }
    for (Change &change : changes)
        SpareBuffers().push_back(std::move(change.c));
}

bool Program(State &s, size_t k, size_t offset, const uint8_t *src, size_t len)
{
    Seen seen;
    std::set<size_t> none, applied;
    return ProgramRun(s, k, offset, src, len, seen, none, applied);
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
    s.image.Fill(from, length, 0xFF);
    PaceErase(length);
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
    return 0;
}

int FlashSetFisEntry(State &s, size_t k, const uint8_t *pEntry)
{
    const char *name = reinterpret_cast<const char *>(pEntry);
    if (std::memchr(name, '\0', 16) == nullptr)
        return EINVAL;
    const Part &p = s.parts[k];
    for (size_t off = 0; off + kFisRecord <= p.size; off += kFisRecord) {
        const uint8_t *found = s.image.data() + p.start + off;
        if (found[0] == 0xFF)
            break;
        char recName[17] = {};
        std::memcpy(recName, found, 16);
        if (strcasecmp(recName, name) != 0)
            continue;
        uint8_t *rec = s.image.Write(p.start + off, kFisRecord);
        // The kernel rewrites the directory block itself: no erase is asked of the caller.
        PutLe32(rec + 16, GetLe32(pEntry + 16));
        PutLe32(rec + 24, GetLe32(pEntry + 20));
        PutLe32(rec + 32, GetLe32(pEntry + 24));
        return 0;
    }
    return ENOENT;
}

int MsysFormat(State &s, unsigned long units)
{
    if (units != kMsysUnits || s.FlashSize() / s.eraseSize != kMsysUnits)
        return EINVAL;
    s.image.Fill(0, s.image.size(), 0xFF);
    for (size_t k = 0; k < s.parts.size(); ++k) {
        s.parts[k].start = 0;
        s.parts[k].size = k == 0 ? s.FlashSize() : 0;
        s.parts[k].datalen = 0;
    }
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
