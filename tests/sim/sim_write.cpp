// The write path of a program on the simulator: what it writes into a partition file lands in the
// flash at once, as a write to an MTD device programs NOR flash, so that its own read-back sees
// what the flash holds. Other programs' plain writes (dd) are still taken in at the next request,
// or at this process's next write where they reached.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "qeltsim.hpp"
#include "sim_pace.hpp"
#include "sim_state.hpp"

namespace qeltsim {

namespace {

using FileId = std::pair<dev_t, ino_t>; // a file, whatever its name

// The platform as its state file last said, kept until the file is replaced (every request and
// every test call replaces it), with what this process has written since: a write into a range
// known erased, in one partition alone, whose file still reads erased there, is then a plain
// write, the cost of nearly every write.
// One per process, for its one thread that writes partitions, as the updater has.
struct Snapshot {
    std::string path;
    bool valid = false;
    struct stat key {};
    State state;
    std::vector<FileId> files; // the file at partition k's path when last looked at
    // Files that were partition k's and were replaced since: a descriptor of one still writes
    // partition k, as the descriptor of a device writes the flash whatever became of its name.
    // Kept for the platform's life, across its changes.
    std::vector<std::pair<FileId, size_t>> former;
    std::vector<int> readers; // partition k's file opened to read, or -1
    RangeSet written;         // no longer erased, unknown to the state
    int lockFd = -1;
    pid_t lockOwner = 0;
};

Snapshot &TheSnapshot()
{
    static Snapshot snapshot;
    return snapshot;
}

void CloseReaders(Snapshot &snap)
{
    for (int fd : snap.readers)
        if (fd >= 0)
            ::close(fd);
    snap.readers.clear();
}

bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The state's lock, shared: no request changes the platform between the look and the write.
// A descriptor of its own per process, since a child shares its parent's open lock file.
class SharedLock {
  public:
    explicit SharedLock(Snapshot &snap) : snap_(snap)
    {
        if (snap.lockFd >= 0 && snap.lockOwner != ::getpid()) {
            ::close(snap.lockFd);
            snap.lockFd = -1;
        }
        if (snap.lockFd < 0) {
            std::string lockPath = snap.path + ".lock";
            snap.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (snap.lockFd < 0)
                Fail("cannot open", lockPath);
            snap.lockOwner = ::getpid();
        }
        while (::flock(snap.lockFd, LOCK_SH) != 0)
            if (errno != EINTR)
                Fail("cannot lock", snap.path + ".lock");
        held_ = true;
    }
    ~SharedLock() { Release(); }
    SharedLock(const SharedLock &) = delete;
    SharedLock &operator=(const SharedLock &) = delete;
    void Release()
    {
        if (held_)
            ::flock(snap_.lockFd, LOCK_UN);
        held_ = false;
    }

  private:
    Snapshot &snap_;
    bool held_ = false;
};

// The file at partition k's path now ({0, 0}: none); the one there before, replaced, becomes a
// former file of the partition.
FileId Look(Snapshot &snap, size_t k)
{
    struct stat st;
    const FileId now = ::stat(snap.state.PartPath(k).c_str(), &st) == 0
                           ? FileId{st.st_dev, st.st_ino}
                           : FileId{0, 0};
    FileId &was = snap.files[k];
    if (was != now && was != FileId{0, 0})
        snap.former.emplace_back(was, k);
    was = now;
    return now;
}

// Brings the snapshot up to the state file; false when there is no platform.
bool Refresh(Snapshot &snap)
{
    struct stat key;
    if (::stat(snap.path.c_str(), &key) != 0) {
        snap.valid = false;
        return false;
    }
    if (snap.valid && SameFile(key, snap.key))
        return true;
    snap.state = State{};
    CloseReaders(snap);
    snap.written = RangeSet();
    snap.valid = ReadState(snap.path, snap.state);
    snap.key = key;
    if (!snap.valid)
        return false;
    snap.files.resize(snap.state.parts.size());
    for (size_t k = 0; k < snap.files.size(); ++k)
        Look(snap, k);
    snap.readers.assign(snap.files.size(), -1);
    return true;
}

// Which partition the written file is (SIZE_MAX: none), and whether it is a former file of it,
// held open since its replacement. The paths are looked at again when the file is not the one
// last seen at a partition's path, or is no longer there: another process may have replaced a
// partition file since.
size_t PartitionOf(Snapshot &snap, const struct stat &st, bool &bFormer)
{
    const FileId id{st.st_dev, st.st_ino};
    bFormer = false;
    auto at = std::find(snap.files.begin(), snap.files.end(), id);
    if (at != snap.files.end() && Look(snap, size_t(at - snap.files.begin())) == id)
        return size_t(at - snap.files.begin());
    for (size_t k = 0; k < snap.files.size(); ++k)
        Look(snap, k);
    at = std::find(snap.files.begin(), snap.files.end(), id);
    if (at != snap.files.end())
        return size_t(at - snap.files.begin());
    // Only a file without a name can be a former one: a number freed with it and given to a new
    // file names no partition.
    for (const auto &[file, k] : snap.former)
        if (file == id && st.st_nlink == 0) {
            bFormer = true;
            return k;
        }
    return SIZE_MAX;
}

// Whether n bytes at offset of partition k would program exactly as written: inside the
// partition, on flash known erased, in unlocked blocks that are not worn, and no other partition
// that would see them.
bool ProgramsAsWritten(const Snapshot &snap, size_t k, uint64_t offset, size_t n)
{
    const State &s = snap.state;
    const Part &p = s.parts[k];
    if (s.mode != Mode::Nor || s.eraseSize == 0 || offset + n > p.size)
        return false;
    size_t at = p.start + offset, end = at + n;
    if (!s.image.Erased(at, n) || snap.written.Touches(at, end))
        return false;
    auto lock = s.locked.lower_bound(static_cast<uint32_t>(at / s.eraseSize));
    if (lock != s.locked.end() && *lock <= (end - 1) / s.eraseSize)
        return false;
    for (const Worn &w : s.worn)
        if (w.begin < end && at < w.end)
            return false;
    for (size_t j = 0; j < s.parts.size(); ++j)
        if (j != k && s.parts[j].start < end && at < size_t{s.parts[j].start} + s.parts[j].size)
            return false;
    return true;
}

// Whether partition file k still reads erased where n bytes at offset go. A plain write of
// another process (dd) is in the file alone until the next request takes it in, which neither
// the state nor this process knows of; a file that is no longer the one written is not trusted.
// The file stays open for the next write's look, which is then a read and a compare.
bool FileReadsErased(Snapshot &snap, size_t k, const struct stat &written, uint64_t offset,
                     size_t n)
{
    static const std::vector<uint8_t> kErased(16384, 0xFF);
    int &fd = snap.readers[k];
    struct stat st;
    for (int tries = 0; tries < 2; ++tries) {
        if (fd < 0)
            fd = ::open(snap.state.PartPath(k).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == written.st_dev &&
            st.st_ino == written.st_ino)
            break;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (fd < 0)
        return false;
    uint8_t buf[16384];
    for (size_t done = 0; done < n;) {
        ssize_t got =
            ::pread(fd, buf, std::min(n - done, sizeof buf), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || std::memcmp(buf, kErased.data(), size_t(got)) != 0)
            return false;
        done += size_t(got);
    }
    return true;
}

// The rest: a request's worth of work, which programs the bytes over what the flash holds and
// rewrites the partition files to match, then moves the file position on as a write does.
ssize_t ProgramInSession(const std::string &path, size_t k, uint64_t offset, int fd,
                         const void *buf, size_t n)
{
    try {
        Session session(path);
        State &s = session.state();
        Sync(s);
        if (k < s.parts.size() && offset + n <= s.parts[k].size)
            Program(s, k, offset, static_cast<const uint8_t *>(buf), n);
        session.Save();
    } catch (const std::exception &e) {
        // As a request does: a simulator that cannot keep its state stops the test.
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
    if (::lseek(fd, static_cast<off_t>(offset + n), SEEK_SET) < 0)
        return -1;
    return static_cast<ssize_t>(n);
}

} // namespace

ssize_t ProgramWrite(int fd, const void *buf, size_t n, PlainWrite plain)
{
    // The simulator's own writes, and everything of a program without a platform, pass.
    const char *statePath = std::getenv("QELT_SIM_STATE");
    struct stat st;
    if (n == 0 || Session::Active() || statePath == nullptr || *statePath == '\0' ||
        ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return plain(fd, buf, n);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || (flags & O_APPEND) != 0)
        return plain(fd, buf, n);

    Snapshot &snap = TheSnapshot();
    if (snap.path != statePath) {
        if (snap.lockFd >= 0)
            ::close(snap.lockFd);
        CloseReaders(snap);
        snap = Snapshot{};
        snap.path = statePath;
    }
    try {
        SharedLock lock(snap);
        if (!Refresh(snap))
            return plain(fd, buf, n);
        bool bFormer = false;
        const size_t k = PartitionOf(snap, st, bFormer);
        off_t offset = ::lseek(fd, 0, SEEK_CUR);
        if (k == SIZE_MAX || offset < 0 || uint64_t(offset) + n > snap.state.parts[k].size ||
            snap.state.mode != Mode::Nor)
            return plain(fd, buf, n); // past the end: the next request reports it
        // A former file is no longer what the partition reads: only a request's work programs
        // the partition through it, over what the file now at its path holds.
        if (!bFormer && ProgramsAsWritten(snap, k, uint64_t(offset), n) &&
            FileReadsErased(snap, k, st, uint64_t(offset), n)) {
            ssize_t written = plain(fd, buf, n);
            if (written > 0) {
                size_t at = snap.state.parts[k].start + size_t(offset);
                snap.written.Set(at, at + size_t(written), true);
                lock.Release();
                PaceWritten(size_t(written));
            }
            return written;
        }
        lock.Release();
        return ProgramInSession(snap.path, k, uint64_t(offset), fd, buf, n);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
}

} // namespace qeltsim
