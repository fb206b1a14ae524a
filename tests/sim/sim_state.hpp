// The simulator's state and its file. Every request of the seam and every call of the test API
// loads the state under a lock, works on it and saves it, so a test and the program it starts
// always see one platform.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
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

struct Fault {
    std::string request; // a request name of the log, or "*"
    std::string device;  // a device path, or "*"
    unsigned nth = 0;    // fail the nth matching request (1-based); 0 fails every one
    int err = 0;
    unsigned seen = 0;
};

struct State {
    std::string devDir; // partition k is devDir/mtdk, the BIOS driver devDir/qeltbios
    Mode mode = Mode::Nor;
    uint32_t eraseSize = 0;
    bool strictResize = false;
    std::vector<Part> parts;
    std::set<uint32_t> locked; // physical erase blocks, so locks follow blocks across resizes
    std::vector<Fault> faults;
    std::map<std::string, int> results; // request name -> result; negative: -1 with that errno
    uint8_t clock[3] = {0, 0, 0};       // sec, min, hour of the BIOS clock
    bool driverBufferReserved = false;
    std::vector<std::string> log;
    // What the BIOS driver was handed: request name and the record's bytes.
    std::vector<std::pair<std::string, std::string>> received;
    std::vector<std::string> violations;

    std::vector<uint8_t> image; // the physical flash, kept beside the state file
    bool imageDirty = false;
    unsigned imageGeneration = 0; // names the image file that goes with this state

    std::string PartPath(size_t k) const { return devDir + "/mtd" + std::to_string(k); }
    std::string BiosPath() const { return devDir + "/qeltbios"; }
    uint32_t FlashSize() const { return static_cast<uint32_t>(image.size()); }
};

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

  private:
    std::string path_;
    int lockFd_ = -1;
    unsigned loadedGeneration_ = 0;
    State state_;
};

// The flash side (sim_flash.cpp). Sync picks up what plain writes put into the partition
// files; Extract rewrites a partition file from the image on the same inode, so descriptors
// that the code under test holds stay valid. The requests return 0 or an errno value.
void Sync(State &s);
void Extract(State &s, size_t k);
void ExtractAll(State &s);
int FlashGetInfo(State &s, size_t k, void *pInfo);
int FlashErase(State &s, size_t k, uint32_t start, uint32_t length);
int FlashLock(State &s, size_t k, uint32_t start, uint32_t length, bool lock);
int FlashSetRange(State &s, size_t k, uint32_t start, uint32_t size);
int FlashSetFisEntry(State &s, size_t k, const uint8_t *pEntry);
int MsysFormat(State &s, unsigned long units);
int MsysPartition(State &s, const uint32_t *pUnits);
int MsysTable(const State &s, uint8_t *pTable);

// Escapes bytes for one log line: printable ASCII stays, the rest becomes \xHH.
std::string Escape(const std::string &bytes);

} // namespace qeltsim
