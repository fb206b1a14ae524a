// The simulator's state and its file. Every request of the seam and every call of the test API
// loads the state under a lock, works on it and saves it, so a test and the program it starts
// always see one platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace qeltsim {

enum class Mode {
    Nor,  // a NOR flash with a FIS directory: programming only clears bits
    Msys, // the second engine's flash: the device handles rewriting itself
};

struct Part {
    uint32_t start = 0;
    uint32_t size = 0;
    uint32_t datalen = 0; // reported by the second engine's table request
    std::string name;     // for diagnostics only
};

// A worn range of the physical flash [begin, end): the bits of `stuck` no longer program there.
struct Worn {
    uint32_t begin = 0, end = 0;
    uint8_t stuck = 0;
};

struct Fault {
    std::string request; // a request name of the log, or "*"
    std::string device;  // a device path, or "*"
    unsigned nth = 0;    // fail the nth matching request (1-based); 0 fails every one
    int err = 0;         // negative: the caller dies of signal -err before the request is served
    unsigned seen = 0;
};

// When a partition file was last known to hold exactly its window of the flash: its inode, size
// and change time after the simulator stamped its modification time with kSyncedMtime. Any write
// sets the modification time to the present, and setting it back changes the change time, so a
// file that still matches needs no reading.
struct FileSig {
    uint64_t ino = 0; // 0: unknown
    uint64_t size = 0;
    int64_t ctimeSec = 0;
    int64_t ctimeNsec = 0;
};

// A file as it stood when a sync last covered it: any write since changes its change time.
struct DurableSig {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const DurableSig &) const = default;
};

// One followed file at a sync: what it held, and whether the sync covered it.
struct SyncedFile {
    std::string path;
    uint64_t fingerprint = 0;
    bool durable = false;
};

// Byte ranges [begin, end), kept apart and not touching.
class RangeSet {
  public:
    void Set(size_t begin, size_t end, bool in);
    bool Covers(size_t begin, size_t end) const;
    bool Touches(size_t begin, size_t end) const;
    bool empty() const { return ranges_.empty(); }
    const std::map<size_t, size_t> &ranges() const { return ranges_; }

  private:
    std::map<size_t, size_t> ranges_; // begin -> end
};

// The physical flash: a file beside the state, mapped shared, so a request costs what it changes
// rather than the size of the flash. The old bytes go to an undo journal before they change, and
// loading undoes a journal the state never committed: a process that dies before saving leaves
// the earlier image whole. An erase only notes its range (erased and stale): the file's bytes
// there are written as 0xFF when something reads them, or never, when a write covers them first.
class FlashImage {
  public:
    static constexpr size_t kNoOrigin = SIZE_MAX;
    // Bytes [begin, end) changed in this session; origin is the partition whose file already
    // holds them, or kNoOrigin.
    struct Range {
        size_t begin, end, origin;
    };

    FlashImage() = default;
    ~FlashImage();
    FlashImage(FlashImage &&other) noexcept;
    FlashImage &operator=(FlashImage &&other) noexcept;
    FlashImage(const FlashImage &) = delete;
    FlashImage &operator=(const FlashImage &) = delete;

    size_t size() const { return size_; }
    // The flash's bytes; the stale ranges are written out first.
    const uint8_t *data() const;
    uint8_t operator[](size_t at) const { return data()[at]; }
    // Copies [offset, offset + length) into the file fd at `at`, in the kernel where it can.
    void CopyOut(int fd, size_t offset, size_t length, uint64_t at, const std::string &path) const;
    // Maps [offset, offset + length) in one go before a scan, rather than a fault at a time.
    void Prefault(size_t offset, size_t length) const;
    // Makes [offset, offset + length) writable, journalling its old contents first.
    uint8_t *Write(size_t offset, size_t length);
    // The same for larger ranges: their new bytes, or one value for all of them.
    void Store(size_t offset, const uint8_t *bytes, size_t length);
    void Fill(size_t offset, size_t length, uint8_t byte);
    // The same with length bytes of the file fd from its start, which partition origin's file is.
    void StoreFrom(int fd, size_t offset, size_t length, size_t origin, const std::string &path);
    // A new flash of size bytes, all set to fill.
    void Replace(size_t size, uint8_t fill);
    const std::vector<Range> &changes() const { return changes_; }
    // Whether [offset, offset + length) is known to be erased (all 0xFF) without reading it: the
    // ranges that erasing, filling or replacing left so and nothing wrote since.
    bool Erased(size_t offset, size_t length) const
    {
        return erased_.Covers(offset, offset + length);
    }
    const RangeSet &erased() const { return erased_; }
    const RangeSet &stale() const { return stale_; }
    void LoadErased(size_t begin, size_t end) { erased_.Set(begin, end, true); }
    void LoadStale(size_t begin, size_t end) { stale_.Set(begin, end, true); }
    // Says that the changes from index `from` on are already in partition origin's file.
    void SetOrigin(size_t from, size_t origin);
    // Whether this session changed the image's bytes (and so a journal is open).
    bool dirty() const { return journalFd_ >= 0; }

    // For the session: maps the image at path, after undoing a journal of a generation later than
    // `committed` (RolledBack then says so); Commit drops the journal once the state naming
    // `committed + 1` (or, without a journal, the state) is in place; Abandon undoes what was not
    // committed and says whether there was anything.
    void Open(const std::string &path, unsigned committed);
    bool RolledBack() const { return rolledBack_; }
    void Commit();
    bool Abandon();

  private:
    void Map(size_t size);
    void Unmap();
    void Close();
    void Journal(size_t offset, size_t length);
    bool Undo(int journal);
    bool Record(size_t offset, size_t length, size_t origin = kNoOrigin);
    void Settle();
    void CopyRaw(int fd, size_t offset, size_t length, uint64_t at, const std::string &path) const;

    std::string path_, journalPath_;
    int fd_ = -1, journalFd_ = -1;
    uint8_t *map_ = nullptr;
    size_t size_ = 0;
    unsigned committed_ = 0;
    uint64_t journalEnd_ = 0, journalSize_ = 0;
    bool rolledBack_ = false;
    std::vector<Range> changes_;
    RangeSet erased_, committedErased_;
    RangeSet stale_, committedStale_; // erased, but the file's bytes not yet 0xFF
};

struct State {
    std::string devDir; // partition k is devDir/mtdk, the BIOS driver devDir/qeltbios
    Mode mode = Mode::Nor;
    uint32_t eraseSize = 0;
    bool strictResize = false;
    std::vector<Part> parts;
    std::set<uint32_t> locked; // physical erase blocks, so locks follow blocks across resizes
    std::vector<Worn> worn;
    std::vector<Fault> faults;
    std::map<std::string, int> results; // request name -> result; negative: -1 with that errno
    uint8_t clock[3] = {0, 0, 0};       // sec, min, hour of the BIOS clock
    bool driverBufferReserved = false;
    std::vector<std::string> log;
    // What the BIOS driver was handed: request name and the record's bytes.
    std::vector<std::pair<std::string, std::string>> received;
    std::vector<std::string> violations;
    // Directories whose files' durability is followed, each file as the last sync that covered it
    // left it, and what every followed file held at each sync or syncfs.
    std::vector<std::string> watched;
    std::map<std::string, DurableSig> durable;
    std::vector<std::vector<SyncedFile>> syncs;

    std::vector<FileSig> synced; // per partition file

    FlashImage image;
    unsigned imageGeneration = 0; // counts the saves that changed the image
    // For this session only: which partition files are known to equal their windows as they
    // were when the session began.
    std::vector<bool> inSync;

    // Everything but the image, which goes on with the session.
    void ClearAllButImage();

    std::string PartPath(size_t k) const { return devDir + "/mtd" + std::to_string(k); }
    std::string BiosPath() const { return devDir + "/qeltbios"; }
    uint32_t FlashSize() const { return static_cast<uint32_t>(image.size()); }
};

// Reads the state file at path into `out` (the image's contents stay unread), for a caller that
// holds the lock; false when there is none. Throws like Session.
bool ReadState(const std::string &path, State &out);

// The state held under an exclusive lock for the life of the session. Throws
// std::runtime_error when the state cannot be read, parsed or written.
class Session {
  public:
    explicit Session(const std::string &statePath);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    State &state() { return state_; }
    void Save();
    // Whether this thread holds a session now: what it writes then is the simulator's own.
    static bool Active();

  private:
    std::string path_;
    int lockFd_ = -1;
    unsigned loadedGeneration_ = 0;
    std::vector<Part> loadedParts_;
    State state_;
};

// The flash side (sim_flash.cpp). Program writes bytes into partition k at a partition-relative
// offset as the flash programs them, and says whether the flash now holds exactly those bytes
// (the partition files follow at the session's save). Sync picks up what plain writes put into
// the partition files; WriteBack brings the partition files up to the image after a session's
// changes (`before`: the partitions as the session found them), rewriting them on the same inode
// so that descriptors the code under test holds stay valid. The requests return 0 or an errno
// value.
bool Program(State &s, size_t k, size_t offset, const uint8_t *src, size_t len);
void Sync(State &s);
void WriteBack(State &s, const std::vector<Part> &before);
// Rewrites every partition file from the image, after a roll-back.
void ExtractAll(State &s);
int FlashGetInfo(State &s, size_t k, void *pInfo);
int FlashErase(State &s, size_t k, uint32_t start, uint32_t length);
int FlashLock(State &s, size_t k, uint32_t start, uint32_t length, bool lock);
int FlashSetRange(State &s, size_t k, uint32_t start, uint32_t size);
int FlashSetFisEntry(State &s, size_t k, const uint8_t *pEntry);
int MsysFormat(State &s, unsigned long units);
int MsysPartition(State &s, const uint32_t *pUnits);
int MsysTable(const State &s, uint8_t *pTable);

// Durability (sim_durable.cpp): an erase of partition k while a followed directory holds its
// backup "mtd_<name>" changed since a sync last covered it is a violation.
void CheckBackupDurable(State &s, size_t k);
DurableSig SigOf(const struct stat &st);

// Throws std::runtime_error naming what failed on path, with errno's text.
[[noreturn]] void Fail(const std::string &what, const std::string &path);
// Writes all of data at offset of fd, or throws.
void WriteAllAt(int fd, const void *data, size_t size, uint64_t offset, const std::string &path);

// Escapes bytes for one log line: printable ASCII stays, the rest becomes \xHH.
std::string Escape(const std::string &bytes);

} // namespace qeltsim
