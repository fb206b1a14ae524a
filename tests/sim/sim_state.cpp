/*
 * Keeps the simulator's lasting state in two files: a text file with one field per line, read by
 * Parse and written by Format, and a flash image that is memory-mapped and changed in place. A
 * Session holds an exclusive flock on a separate lock file, loads the state and opens the image;
 * opening replays an undo journal whose generation the state never committed. Every FlashImage
 * change first journals the bytes it replaces. Save renames a new state file into place before
 * Commit retires the journal, and a session dropped unsaved undoes its changes. RangeSet tracks
 * erased and stale ranges; stale ones read as 0xFF and are written only by Settle.
 */
#include "sim_state.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qeltsim {

// The message uses errno as it stands, so callers that close a descriptor first restore errno
// before calling.
void Fail(const std::string &what, const std::string &path)
{
    throw std::runtime_error("platform simulator: " + what + " " + path + ": " +
                             std::strerror(errno));
}

// Loops because pwrite may write less than asked; a return of 0 also fails, so the loop cannot
// spin without progress.
void WriteAllAt(int fd, const void *data, size_t size, uint64_t offset, const std::string &path)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail("cannot write", path);
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

namespace {

// Reads from offset 0 to end of file with pread, 64 KiB at a time, so the descriptor's own
// position plays no part.
std::string ReadAll(int fd, const std::string &path)
{
    std::string data;
    char buf[65536];
    off_t off = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail("cannot read", path);
        }
        if (n == 0)
            return data;
        data.append(buf, static_cast<size_t>(n));
        off += n;
    }
}

// Writes a whole new file at path.
void WriteNew(const std::string &path, const void *data, size_t size)
{
    // O_TRUNC matters because a temporary file can be left behind by a save that stopped before
    // its rename.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("cannot create", path);
    const auto *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, so the write's errno is saved for Fail's message.
            int saved = errno;
            ::close(fd);
            errno = saved;
            Fail("cannot write", path);
        }
        done += static_cast<size_t>(n);
    }
    // close is checked because some write errors are reported only there.
    if (::close(fd) != 0)
        Fail("cannot write", path);
}

void ReadAllAt(int fd, void *data, size_t size, uint64_t offset, const std::string &path)
{
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes read means the file ended before size bytes arrived; EIO gives Fail an errno
        // to report.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            Fail("cannot read", path);
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// The undo journal: a header, then for every write the old bytes it replaced. The file is
// reused from session to session; only the records before `end` belong to the header.
constexpr char kJournalMagic[8] = {'Q', 'S', 'I', 'M', 'U', 'N', 'D', 'O'};
struct JournalHeader {
    char magic[8];
    uint64_t generation; // the generation its save would have committed
    uint64_t size;       // the image's size before the session
    uint64_t end;        // where the last whole record ends
};
// A byte value is at most 255, so 256 can never be a fill; it marks a record followed by length
// bytes of old contents.
constexpr uint64_t kOldBytesFollow = 256;
struct JournalRecord {
    uint64_t offset;
    uint64_t length;
    uint64_t fill; // the one value of all the old bytes, or kOldBytesFollow
};

bool Uniform(const uint8_t *p, size_t length)
{
    // Every byte equals the next exactly when all are equal: for {7,7,7} it compares {7,7} with
    // {7,7}; a one-byte range compares nothing.
    return length == 0 || std::memcmp(p, p + 1, length - 1) == 0;
}

// Writes length copies of byte at offset.
void FillAt(int fd, uint8_t byte, uint64_t length, uint64_t offset, const std::string &path)
{
    // Writes in 64 KiB chunks from one stack buffer: a 200 KiB fill takes four writes, the last of
    // 8 KiB.
    static constexpr size_t kBlock = 65536;
    uint8_t block[kBlock];
    std::memset(block, byte, sizeof block);
    while (length > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, kBlock));
        WriteAllAt(fd, block, n, offset, path);
        length -= n;
        offset += n;
    }
}

const char *ModeName(Mode m)
{
    return m == Mode::Msys ? "msys" : "nor";
}

// The space-separated fields of one line, read in order.
class Fields {
  public:
    // Holds a view into the caller's string, which must outlive the Fields.
    explicit Fields(std::string_view rest) : rest_(rest) {}
    // Takes the next run of non-space characters; it fails only when the line is used up.
    bool Word(std::string &out)
    {
        Skip();
        size_t n = rest_.find(' ');
        if (n == 0 || rest_.empty())
            return false;
        out.assign(rest_.substr(0, n));
        rest_.remove_prefix(n == std::string_view::npos ? rest_.size() : n);
        return true;
    }
    // Succeeds only when the number ends at a space or at the line's end, so 12x fails; for an
    // unsigned T, from_chars rejects a sign, and out-of-range values fail too.
    template <typename T> bool Number(T &out)
    {
        Skip();
        auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), out);
        if (ec != std::errc() || (end != rest_.data() + rest_.size() && *end != ' '))
            return false;
        rest_.remove_prefix(static_cast<size_t>(end - rest_.data()));
        return true;
    }
    // Everything left after the leading spaces, with inner spaces kept, so a name or path at the
    // end of a line may contain spaces.
    std::string Tail()
    {
        Skip();
        return std::string(rest_);
    }

  private:
    void Skip()
    {
        while (!rest_.empty() && rest_.front() == ' ')
            rest_.remove_prefix(1);
    }
    std::string_view rest_;
};

// Applies each line to s according to its first word. Lines may come in any order, and later ones
// overwrite or append to what earlier ones set. Any malformed or unknown line throws with EINVAL.
void Parse(State &s, const std::string &text, const std::string &path)
{
    std::string_view all(text);
    while (!all.empty()) {
        size_t nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        size_t sp = line.find(' ');
        std::string_view key = line.substr(0, sp);
        // rest is an owned string because fields keeps a view into it and several branches store
        // it.
        std::string rest(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
        Fields fields(rest);
        auto need = [&](bool ok) {
            if (!ok) {
                errno = EINVAL;
                Fail("bad line '" + std::string(line) + "' in", path);
            }
        };
        if (key == "devdir") {
            s.devDir = rest;
        } else if (key == "mode") {
            // Any text other than msys selects Nor.
            s.mode = rest == "msys" ? Mode::Msys : Mode::Nor;
        } else if (key == "erasesize") {
            need(fields.Number(s.eraseSize));
        } else if (key == "strict") {
            s.strictResize = rest == "1";
        } else if (key == "part") {
            Part p;
            need(fields.Number(p.start) && fields.Number(p.size) && fields.Number(p.datalen));
            p.name = fields.Tail();
            s.parts.push_back(p);
        } else if (key == "locked") {
            uint32_t block;
            // Reads numbers until one fails, so an empty locked line gives no blocks and a bad
            // entry silently ends the list.
            while (fields.Number(block))
                s.locked.insert(block);
        } else if (key == "worn") {
            Worn w;
            need(fields.Number(w.begin) && fields.Number(w.end) && fields.Number(w.stuck) &&
                 w.begin < w.end);
            s.worn.push_back(w);
        } else if (key == "fault") {
            Fault f;
            need(fields.Word(f.request) && fields.Word(f.device) && fields.Number(f.nth) &&
                 fields.Number(f.err) && fields.Number(f.seen));
            s.faults.push_back(f);
        } else if (key == "result") {
            std::string name;
            int value = 0;
            need(fields.Word(name) && fields.Number(value));
            s.results[name] = value;
        } else if (key == "clock") {
            // One number per element of clock, each within the range of uint8_t.
            for (uint8_t &v : s.clock)
                need(fields.Number(v));
        } else if (key == "driverbuffer") {
            s.driverBufferReserved = rest == "1";
        } else if (key == "synced") {
            size_t k = 0;
            FileSig sig;
            // Requiring k below 4096 bounds how far one line can grow synced.
            need(fields.Number(k) && fields.Number(sig.ino) && fields.Number(sig.size) &&
                 fields.Number(sig.ctimeSec) && fields.Number(sig.ctimeNsec) && k < 4096);
            // Slots that resize adds in between are left for their own lines; Format skips those
            // whose ino is 0.
            if (s.synced.size() <= k)
                s.synced.resize(k + 1);
            s.synced[k] = sig;
        } else if (key == "erased") {
            size_t begin = 0, end = 0;
            need(fields.Number(begin) && fields.Number(end) && begin < end);
            s.image.LoadErased(begin, end);
        } else if (key == "stale") {
            size_t begin = 0, end = 0;
            need(fields.Number(begin) && fields.Number(end) && begin < end);
            s.image.LoadStale(begin, end);
        } else if (key == "image") {
            need(fields.Number(s.imageGeneration));
        } else if (key == "log") {
            s.log.push_back(rest);
        } else if (key == "received") {
            std::string name, hex;
            // Two hex digits per byte, as Format writes them; an odd length or a non-hex pair
            // fails the line.
            need(fields.Word(name) && fields.Word(hex) && hex.size() % 2 == 0);
            std::string bytes;
            for (size_t i = 0; i < hex.size(); i += 2) {
                uint8_t byte = 0;
                auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
                need(ec == std::errc() && end == hex.data() + i + 2);
                bytes += static_cast<char>(byte);
            }
            s.received.emplace_back(name, bytes);
        } else if (key == "violation") {
            s.violations.push_back(rest);
        } else if (key == "watch") {
            s.watched.push_back(rest);
        } else if (key == "durable") {
            DurableSig sig;
            need(fields.Number(sig.dev) && fields.Number(sig.ino) && fields.Number(sig.size) &&
                 fields.Number(sig.ctimeSec) && fields.Number(sig.ctimeNsec));
            s.durable[fields.Tail()] = sig;
        } else if (key == "sync") {
            s.syncs.emplace_back();
        } else if (key == "syncfile") {
            SyncedFile f;
            unsigned durable = 0;
            // A syncfile belongs to the latest sync line, so one that comes before any sync is an
            // error.
            need(!s.syncs.empty() && fields.Number(f.fingerprint) && fields.Number(durable));
            f.durable = durable != 0;
            f.path = fields.Tail();
            s.syncs.back().push_back(f);
        } else {
            // Only an empty key passes: a blank line, or a line starting with a space.
            need(key.empty());
        }
    }
}

// Writes the state in the line form Parse reads back, one kind of line after another.
std::string Format(const State &s)
{
    std::ostringstream out;
    out << "devdir " << s.devDir << '\n'
        << "mode " << ModeName(s.mode) << '\n'
        << "erasesize " << s.eraseSize << '\n'
        << "strict " << (s.strictResize ? 1 : 0) << '\n';
    for (const Part &p : s.parts)
        out << "part " << p.start << ' ' << p.size << ' ' << p.datalen << ' ' << p.name << '\n';
    // The locked line is always written, even with no blocks, and Parse reads it back as an empty
    // set.
    out << "locked";
    for (uint32_t b : s.locked)
        out << ' ' << b;
    out << '\n';
    for (const Worn &w : s.worn)
        out << "worn " << w.begin << ' ' << w.end << ' ' << unsigned{w.stuck} << '\n';
    for (const Fault &f : s.faults)
        out << "fault " << f.request << ' ' << f.device << ' ' << f.nth << ' ' << f.err << ' '
            << f.seen << '\n';
    for (const auto &[name, value] : s.results)
        out << "result " << name << ' ' << value << '\n';
    out << "clock " << unsigned{s.clock[0]} << ' ' << unsigned{s.clock[1]} << ' '
        << unsigned{s.clock[2]} << '\n';
    out << "driverbuffer " << (s.driverBufferReserved ? 1 : 0) << '\n';
    // Slots whose ino is 0 are left out; Parse recreates them by resizing when it reads a later
    // index.
    for (size_t k = 0; k < s.synced.size(); ++k)
        if (s.synced[k].ino != 0)
            out << "synced " << k << ' ' << s.synced[k].ino << ' ' << s.synced[k].size << ' '
                << s.synced[k].ctimeSec << ' ' << s.synced[k].ctimeNsec << '\n';
    for (const auto &[begin, end] : s.image.erased().ranges())
        out << "erased " << begin << ' ' << end << '\n';
    for (const auto &[begin, end] : s.image.stale().ranges())
        out << "stale " << begin << ' ' << end << '\n';
    out << "image " << s.imageGeneration << '\n';
    for (const std::string &l : s.log)
        out << "log " << l << '\n';
    for (const auto &[name, bytes] : s.received) {
        out << "received " << name << ' ';
        for (unsigned char c : bytes) {
            // Uppercase hex, two digits per byte: the byte 0x3C becomes 3C, which Parse reads back
            // in base 16.
            static constexpr char kHex[] = "0123456789ABCDEF";
            out << kHex[c >> 4] << kHex[c & 15];
        }
        out << '\n';
    }
    for (const std::string &v : s.violations)
        out << "violation " << v << '\n';
    for (const std::string &dir : s.watched)
        out << "watch " << dir << '\n';
    for (const auto &[path, sig] : s.durable)
        out << "durable " << sig.dev << ' ' << sig.ino << ' ' << sig.size << ' ' << sig.ctimeSec
            << ' ' << sig.ctimeNsec << ' ' << path << '\n';
    for (const std::vector<SyncedFile> &files : s.syncs) {
        out << "sync\n";
        for (const SyncedFile &f : files)
            out << "syncfile " << f.fingerprint << ' ' << (f.durable ? 1 : 0) << ' ' << f.path
                << '\n';
    }
    return out.str();
}

// Counts the Sessions alive on this thread; Session::Active reports whether there is any.
thread_local int tSessions = 0;

} // namespace

// A missing file is not an error: out is left as it was and the call returns false. Any other
// failure to open or read throws, and the descriptor is closed before a read error is rethrown.
bool ReadState(const std::string &path, State &out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        Fail("cannot open", path);
    }
    std::string text;
    try {
        text = ReadAll(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    Parse(out, text, path);
    return true;
}

bool Session::Active()
{
    return tSessions > 0;
}

// The state file is replaced whole on every save, so the lock lives in a file of its own. The
// image changes in place under an undo journal, which the rename of the state commits: a process
// killed half-way through a save leaves the earlier state and image whole.
Session::Session(const std::string &statePath) : path_(statePath)
{
    std::string lockPath = path_ + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0)
        Fail("cannot open", lockPath);
    // Blocks until no other process holds the lock; a signal only restarts the wait.
    while (::flock(lockFd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int saved = errno;
            ::close(lockFd_);
            errno = saved;
            Fail("cannot lock", lockPath);
        }
    }
    // Counted before the loads and taken back in the catch, because a destructor does not run when
    // its constructor throws.
    ++tSessions;
    try {
        ReadState(path_, state_);
        // Kept so Save can derive the next generation and pass the loaded parts to WriteBack, and
        // so the destructor can restore them.
        loadedGeneration_ = state_.imageGeneration;
        loadedParts_ = state_.parts;
        // Open receives the generation this state committed, and undoes any journal stamped later
        // than that before mapping the image.
        state_.image.Open(path_ + ".flash", loadedGeneration_);
        // A process died in the middle of a request: its partition files may be ahead of the
        // image it left, which the state they belong to never named.
        if (state_.image.RolledBack())
            ExtractAll(state_);
    } catch (...) {
        --tSessions;
        ::close(lockFd_);
        throw;
    }
}

Session::~Session()
{
    try {
        // A session that ends without saving changes nothing: the partition files it already
        // rewrote go back to the image as it was.
        if (state_.image.Abandon()) {
            state_.parts = loadedParts_;
            ExtractAll(state_);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        // A destructor is noexcept by default, so a throw would end the process anyway; this
        // prints the message first.
        std::abort();
    }
    if (lockFd_ >= 0)
        ::close(lockFd_); // also drops the lock
    --tSessions;
}

void Session::Save()
{
    WriteBack(state_, loadedParts_);
    bool changed = state_.image.dirty();
    // The generation rises only when the image changed: a session loaded at 4 saves 5 if it
    // touched the image and 4 otherwise.
    state_.imageGeneration = loadedGeneration_ + (changed ? 1 : 0);
    std::string text = Format(state_);
    std::string temp = path_ + ".new";
    WriteNew(temp, text.data(), text.size());
    // The rename is the commit point. A session loaded at 4 journals under 5: if the process dies
    // before this rename, the state still says 4 and the next open undoes the journal; after it,
    // the state says 5 and the journal is ignored.
    if (::rename(temp.c_str(), path_.c_str()) != 0)
        Fail("cannot rename", temp);
    // Runs only after the rename, so a failure above leaves the journal live for the destructor's
    // Abandon to undo.
    state_.image.Commit();
    loadedGeneration_ = state_.imageGeneration;
    loadedParts_ = state_.parts;
}

void State::ClearAllButImage()
{
    // Moving the image out and back keeps its descriptors and mapping open while every other field
    // is reset.
    FlashImage kept = std::move(image);
    *this = State{};
    image = std::move(kept);
}

FlashImage::~FlashImage()
{
    Unmap();
    Close();
}

FlashImage::FlashImage(FlashImage &&other) noexcept
{
    *this = std::move(other);
}

FlashImage &FlashImage::operator=(FlashImage &&other) noexcept
{
    // Releases this object's file and mapping before taking the other's; the other is left with -1
    // descriptors and no mapping, so its destructor frees nothing.
    if (this != &other) {
        Unmap();
        Close();
        path_ = std::move(other.path_);
        journalPath_ = std::move(other.journalPath_);
        fd_ = std::exchange(other.fd_, -1);
        journalFd_ = std::exchange(other.journalFd_, -1);
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
        committed_ = other.committed_;
        journalEnd_ = other.journalEnd_;
        journalSize_ = other.journalSize_;
        rolledBack_ = other.rolledBack_;
        changes_ = std::move(other.changes_);
        erased_ = std::move(other.erased_);
        committedErased_ = std::move(other.committedErased_);
        stale_ = std::move(other.stale_);
        committedStale_ = std::move(other.committedStale_);
    }
    return *this;
}

void FlashImage::Unmap()
{
    if (map_ != nullptr)
        ::munmap(map_, size_);
    map_ = nullptr;
}

void FlashImage::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (journalFd_ >= 0)
        ::close(journalFd_);
    fd_ = journalFd_ = -1;
}

// A zero-size image is left unmapped, since mmap rejects a zero length; MAP_SHARED makes writes
// through the mapping reach the file.
void FlashImage::Map(size_t size)
{
    Unmap();
    size_ = size;
    if (size == 0)
        return;
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED)
        Fail("cannot map", path_);
    map_ = static_cast<uint8_t *>(p);
}

// Called after the state's erased and stale ranges are loaded; these become the committed ranges
// that Abandon returns to. The image file is created empty when it does not exist.
void FlashImage::Open(const std::string &path, unsigned committed)
{
    path_ = path;
    journalPath_ = path + ".undo";
    committed_ = committed;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        Fail("cannot open", path);
    // This descriptor only checks for an unfinished session; Journal opens its own descriptor at
    // the first change.
    int journal = ::open(journalPath_.c_str(), O_RDWR | O_CLOEXEC);
    if (journal >= 0) {
        try {
            rolledBack_ = Undo(journal);
        } catch (...) {
            ::close(journal);
            throw;
        }
        ::close(journal);
    } else if (errno != ENOENT) {
        Fail("cannot open", journalPath_);
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        Fail("cannot read", path_);
    Map(static_cast<size_t>(st.st_size));
    committedErased_ = erased_;
    committedStale_ = stale_;
}

// Undoes, newest first so that the oldest contents of every byte win, what a journal of a
// generation later than the committed one recorded; then the journal counts for nothing.
bool FlashImage::Undo(int journal)
{
    JournalHeader h;
    ReadAllAt(journal, &h, sizeof h, 0, journalPath_);
    // A journal with the wrong header, a reset journal, or one whose generation is already
    // committed is left alone, and no rollback is reported.
    if (std::memcmp(h.magic, kJournalMagic, sizeof h.magic) != 0 || h.generation <= committed_)
        return false;
    std::vector<std::pair<uint64_t, JournalRecord>> records;
    // Scans only up to end, so leftover bytes from an earlier, longer session are never read; each
    // entry remembers where its old bytes begin.
    for (uint64_t at = sizeof h; at + sizeof(JournalRecord) <= h.end;) {
        JournalRecord r;
        ReadAllAt(journal, &r, sizeof r, at, journalPath_);
        at += sizeof r;
        uint64_t stored = r.fill == kOldBytesFollow ? r.length : 0;
        // A fill above 256, or stored bytes running past end, means the journal does not hold what
        // its header claims.
        if (r.fill > kOldBytesFollow || stored > h.end - at)
            Fail("damaged", journalPath_);
        records.emplace_back(at, r);
        at += stored;
    }
    std::vector<char> old;
    // Example: a byte journaled as 0x11, then written as 0x22 and journaled again, ends up 0x11,
    // because the older record is applied last.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const JournalRecord &r = it->second;
        if (r.fill != kOldBytesFollow) {
            FillAt(fd_, static_cast<uint8_t>(r.fill), r.length, r.offset, path_);
            continue;
        }
        old.resize(r.length);
        ReadAllAt(journal, old.data(), old.size(), it->first, journalPath_);
        WriteAllAt(fd_, old.data(), old.size(), r.offset, path_);
    }
    // Gives the image back the size it had before the session, undoing any resize by Replace.
    if (::ftruncate(fd_, static_cast<off_t>(h.size)) != 0)
        Fail("cannot truncate", path_);
    // With generation 0 the journal can never be later than a committed generation, so a second
    // open will not apply it again.
    h.generation = 0;
    WriteAllAt(journal, &h, sizeof h, 0, journalPath_);
    return true;
}

// The record is whole in the journal before the header counts it, and the header counts it
// before the image changes.
void FlashImage::Journal(size_t offset, size_t length)
{
    JournalHeader h;
    std::memcpy(h.magic, kJournalMagic, sizeof h.magic);
    // Stamped one past the committed generation, which is the number Save's rename commits when
    // the image changed.
    h.generation = committed_ + 1ull;
    h.size = size_;
    // A session's first change restarts the journal: end goes back to just past the header, so the
    // previous session's records stop counting, and the size before any change is kept in
    // journalSize_.
    if (journalFd_ < 0) {
        journalFd_ = ::open(journalPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (journalFd_ < 0)
            Fail("cannot open", journalPath_);
        journalSize_ = size_;
        journalEnd_ = sizeof h;
        h.end = journalEnd_;
        WriteAllAt(journalFd_, &h, sizeof h, 0, journalPath_); // the size to go back to
    }
    // Later header writes keep that first size even after Replace has changed size_.
    h.size = journalSize_;
    // What the committed state calls stale reads as 0xFF whatever the file holds, so an undo has
    // nothing to put back there.
    if (length != 0 && committedStale_.Covers(offset, offset + length))
        return;
    const uint8_t *old = map_ + offset;
    // An erased range, mostly: no need to keep its bytes.
    JournalRecord r{offset, length, kOldBytesFollow};
    // The file holds 0xFF here only where the range is erased and not stale; stale bytes still
    // hold earlier contents that an undo must put back.
    if (length != 0 && Erased(offset, length) && !stale_.Touches(offset, offset + length))
        r.fill = 0xFF;
    else if (length != 0 && Uniform(old, length))
        r.fill = old[0];
    WriteAllAt(journalFd_, &r, sizeof r, journalEnd_, journalPath_);
    if (r.fill == kOldBytesFollow)
        CopyRaw(journalFd_, offset, length, journalEnd_ + sizeof r, journalPath_);
    // A record is 24 bytes, plus its old bytes when they follow: a mixed 4096-byte range adds 4120
    // bytes, a uniform one 24.
    journalEnd_ += sizeof r + (r.fill == kOldBytesFollow ? length : 0);
    h.end = journalEnd_;
    WriteAllAt(journalFd_, &h, sizeof h, 0, journalPath_);
}

void FlashImage::CopyOut(int fd, size_t offset, size_t length, uint64_t at,
                         const std::string &path) const
{
    if (offset > size_ || length > size_ - offset)
        throw std::out_of_range("platform simulator: copy beyond the flash");
    // The stale parts are 0xFF, whatever the file holds there.
    size_t end = offset + length;
    // Starts from the last stale range that begins at or before offset, since it may still reach
    // into the copy.
    auto it = stale_.ranges().upper_bound(offset);
    if (it != stale_.ranges().begin())
        --it;
    // Example: with stale [10, 20), copying [0, 30) copies 0..10, fills 10..20 with 0xFF, then,
    // with no ranges left, copies 20..30.
    for (; offset < end; ++it) {
        size_t staleBegin = end, staleEnd = end;
        if (it != stale_.ranges().end() && it->first < end) {
            staleBegin = std::max(it->first, offset);
            staleEnd = std::min(it->second, end);
        }
        if (staleEnd <= offset)
            continue; // a range wholly before offset
        CopyRaw(fd, offset, staleBegin - offset, at, path);
        at += staleBegin - offset;
        FillAt(fd, 0xFF, staleEnd - staleBegin, at, path);
        at += staleEnd - staleBegin;
        offset = staleEnd;
        if (it == stale_.ranges().end())
            break;
    }
}

void FlashImage::CopyRaw(int fd, size_t offset, size_t length, uint64_t at,
                         const std::string &path) const
{
    if (offset > size_ || length > size_ - offset)
        throw std::out_of_range("platform simulator: copy beyond the flash");
    while (length > 0) {
        loff_t from = static_cast<loff_t>(offset), to = static_cast<loff_t>(at);
        // Both offsets are passed by pointer, so neither descriptor's file position moves while
        // the kernel copies between the files.
        ssize_t n = ::copy_file_range(fd_, &from, fd, &to, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // not offered between these files: the rest goes through the mapping
        offset += static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    // Whatever copy_file_range left, possibly all of it, is written from the mapping.
    WriteAllAt(fd, map_ + offset, length, at, path);
}

void FlashImage::Prefault(size_t offset, size_t length) const
{
    constexpr size_t kPage = 4096;
    // Ranges shorter than 16 pages (64 KiB), and ranges starting at or past the end, get no hint.
    if (map_ == nullptr || offset >= size_ || length < 16 * kPage)
        return;
    // madvise needs a page-aligned address, so the start is rounded down: offset 5000 becomes
    // 4096.
    size_t from = offset / kPage * kPage;
    size_t to = std::min(size_, offset + length);
    ::madvise(map_ + from, to - from, MADV_POPULATE_READ); // only a hint: scans work without it
}

// Set keeps ranges half-open, disjoint and non-adjacent, so the last range starting at or before
// begin is the only one that can hold all of [begin, end).
bool RangeSet::Covers(size_t begin, size_t end) const
{
    auto it = ranges_.upper_bound(begin);
    if (it == ranges_.begin())
        return false;
    --it;
    return it->first <= begin && it->second >= end;
}

// Only the last range starting before end can overlap: with {[0, 10)}, Touches(10, 20) is false
// and Touches(9, 20) is true.
bool RangeSet::Touches(size_t begin, size_t end) const
{
    auto it = ranges_.lower_bound(end); // the first range starting at or after end
    if (it == ranges_.begin())
        return false;
    --it;
    return it->second > begin;
}

// Keeps ranges_ as begin-to-end pairs that neither overlap nor touch: adding merges neighbours and
// removing splits them. With {[0, 10), [20, 30)}, Set(10, 20, true) leaves [0, 30), while Set(5,
// 25, false) leaves [0, 5) and [25, 30).
void RangeSet::Set(size_t begin, size_t end, bool in)
{
    if (begin >= end)
        return;
    // Take out every range that overlaps or touches [begin, end), keeping their outer parts.
    size_t from = begin, to = end;
    auto it = ranges_.upper_bound(begin);
    // Steps back to a range that ends at or after begin, so a range just touching begin is merged
    // or trimmed too.
    if (it != ranges_.begin() && std::prev(it)->second >= begin)
        --it;
    while (it != ranges_.end() && it->first <= end) {
        size_t b = it->first, e = it->second;
        it = ranges_.erase(it);
        if (in) {
            from = std::min(from, b);
            to = std::max(to, e);
        } else {
            if (b < begin)
                ranges_[b] = begin;
            if (e > end)
                ranges_[end] = e;
        }
    }
    if (in)
        ranges_[from] = to;
}

// Settles first, so the file and the mapping that shows it hold 0xFF wherever the state says the
// flash is stale.
const uint8_t *FlashImage::data() const
{
    if (!stale_.empty())
        const_cast<FlashImage *>(this)->Settle(); // the bytes are the same: only the file changes
    return map_;
}

// Writes the stale ranges out as 0xFF.
void FlashImage::Settle()
{
    // Copied first because Set below changes stale_ while the loop walks it.
    std::vector<std::pair<size_t, size_t>> ranges(stale_.ranges().begin(), stale_.ranges().end());
    for (const auto &[begin, end] : ranges) {
        // Journaled before the fill, so an undo brings back the bytes the file held.
        Journal(begin, end - begin);
        FillAt(fd_, 0xFF, end - begin, begin, path_);
        stale_.Set(begin, end, false);
    }
}

// Every change except a 0xFF Fill passes through here, and its old bytes are journaled before the
// caller alters them. Contiguous changes from one origin merge: [0, 100) and then [100, 200) from
// origin 3 become one change [0, 200).
bool FlashImage::Record(size_t offset, size_t length, size_t origin)
{
    // Two tests, so that offset + length cannot overflow: offset 10 with length SIZE_MAX fails the
    // second one.
    if (offset > size_ || length > size_ - offset)
        throw std::out_of_range("platform simulator: write beyond the flash");
    if (length == 0)
        return false;
    Journal(offset, length);
    erased_.Set(offset, offset + length, false); // until the caller says otherwise
    stale_.Set(offset, offset + length, false);
    if (!changes_.empty() && changes_.back().end == offset && changes_.back().origin == origin)
        changes_.back().end = offset + length;
    else
        changes_.push_back({offset, offset + length, origin});
    return true;
}

uint8_t *FlashImage::Write(size_t offset, size_t length)
{
    // Settles first, so a caller reading through the pointer sees 0xFF rather than the stale bytes
    // in the file; the pointer lasts until the mapping is replaced.
    data(); // the caller may read what it changes
    Record(offset, length);
    return map_ + offset;
}

// Through the file rather than the mapping, which would fault page by page.
void FlashImage::Store(size_t offset, const uint8_t *bytes, size_t length)
{
    // A MAP_SHARED mapping shows bytes written through the descriptor, so readers of the mapping
    // see them too.
    if (Record(offset, length))
        WriteAllAt(fd_, bytes, length, offset, path_);
}

void FlashImage::StoreFrom(int fd, size_t offset, size_t length, size_t origin,
                           const std::string &path)
{
    if (!Record(offset, length, origin))
        return;
    // Reads the source from its start; copy_file_range advances from and to, so the buffered loop
    // below continues where it stopped.
    loff_t from = 0, to = static_cast<loff_t>(offset);
    while (length > 0) {
        ssize_t n = ::copy_file_range(fd, &from, fd_, &to, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            errno = EIO; // shorter than it was a moment ago
            Fail("cannot read", path);
        }
        if (n < 0)
            break; // not offered between these files: the rest through a buffer
        length -= static_cast<size_t>(n);
    }
    // The buffer is at most 1 MiB, and empty when copy_file_range moved everything.
    std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
    while (length > 0) {
        size_t n = std::min(length, buffer.size());
        ReadAllAt(fd, buffer.data(), n, static_cast<uint64_t>(from), path);
        WriteAllAt(fd_, buffer.data(), n, static_cast<uint64_t>(to), path_);
        from += static_cast<loff_t>(n);
        to += static_cast<loff_t>(n);
        length -= n;
    }
}

void FlashImage::Fill(size_t offset, size_t length, uint8_t byte)
{
    // Any byte other than 0xFF is journaled and written at once, like any store.
    if (byte != 0xFF) {
        if (Record(offset, length))
            FillAt(fd_, byte, length, offset, path_);
        return;
    }
    if (offset > size_ || length > size_ - offset)
        throw std::out_of_range("platform simulator: write beyond the flash");
    if (length == 0)
        return;
    // Noted, not written: most erased ranges are written all over before anything reads them.
    erased_.Set(offset, offset + length, true);
    stale_.Set(offset, offset + length, true);
    // Not journaled and not merged with the previous change, since the file is untouched; Settle
    // journals the range when it finally writes the 0xFF.
    changes_.push_back({offset, offset + length, kNoOrigin});
}

void FlashImage::Replace(size_t size, uint8_t fill)
{
    // Journals the whole old image, so an undo can restore it byte for byte and truncate back to
    // its old size.
    Journal(0, size_); // also begins the journal when the old flash was empty
    Unmap();
    // Truncating to 0 first discards the old contents before the file is resized and filled.
    if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
        Fail("cannot truncate", path_);
    FillAt(fd_, fill, size, 0, path_);
    Map(size);
    changes_.assign(1, {0, size, kNoOrigin});
    erased_ = RangeSet();
    stale_ = RangeSet();
    // Only a 0xFF fill counts as erased; stale is empty because every byte was really written.
    erased_.Set(0, size, fill == 0xFF);
}

// Gives one origin to every change from index from onward, relabelling those recorded under
// another.
void FlashImage::SetOrigin(size_t from, size_t origin)
{
    for (size_t i = from; i < changes_.size(); ++i)
        changes_[i].origin = origin;
}

// Runs once the state naming the new generation is on disk. Raising committed_ to the journal's
// stamp means no later Undo will apply that journal, and the current ranges become the ones
// Abandon returns to.
void FlashImage::Commit()
{
    if (journalFd_ >= 0) {
        ::close(journalFd_); // its generation is now the committed one: it counts for nothing
        journalFd_ = -1;
        ++committed_;
    }
    changes_.clear();
    committedErased_ = erased_;
    committedStale_ = stale_;
}

bool FlashImage::Abandon()
{
    // A 0xFF Fill leaves a change but no journal, so changed can be true while the file has
    // nothing to undo.
    bool changed = !changes_.empty() || journalFd_ >= 0;
    erased_ = committedErased_;
    stale_ = committedStale_;
    changes_.clear();
    if (journalFd_ < 0)
        return changed;
    // Unmapped before Undo, which may truncate the file under the mapping; the image is remapped
    // at the restored size.
    Unmap();
    Undo(journalFd_);
    ::close(journalFd_);
    journalFd_ = -1;
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        Fail("cannot read", path_);
    Map(static_cast<size_t>(st.st_size));
    return true;
}

// Keeps printable ASCII apart from backslash and double quote; every other byte becomes \xHH, so a
// newline gives \x0A and a quote gives \x22.
std::string Escape(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace qeltsim
