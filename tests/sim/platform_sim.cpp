// The test side of the platform seam: serves the appliance kernel's device requests and the
// driver-buffer call from the simulator state named by QELT_SIM_STATE. Test programs and the
// test build of the updater link this file instead of the production seam.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "qelt.h"
#include "sim_state.hpp"

// Lets a build check tell which side of the seam a program carries.
extern "C" const char qelt_platform_simulator[] = "platform simulator";

namespace qeltsim {
namespace {

enum class Target { Flash, Nor, Msys, Bios };

struct Request {
    unsigned long code;
    const char *name;
    Target target;
    bool needsWrite; // refused on a read-only descriptor, as the MTD layer refuses it
    size_t argSize;  // bytes at the argument; 0 when the argument word is the value itself
};

// The requests as the appliance's kernel numbers them; written as literals on purpose (two of
// them encode a 32-bit pointer size).
// clang-format off
constexpr Request kRequests[] = {
    {0x80204D01ul, "MEMGETINFO",    Target::Flash, false, 32},
    {0x40084D02ul, "MEMERASE",      Target::Flash, true,  8},
    {0x40084D05ul, "MEMLOCK",       Target::Flash, true,  8},
    {0x40084D06ul, "MEMUNLOCK",     Target::Flash, true,  8},
    {0x40084D16ul, "PARTRANGE",     Target::Nor,   true,  8},
    {0x401C4D17ul, "FISENTRY",      Target::Nor,   true,  28},
    {0x40044D18ul, "MSYSFORMAT",    Target::Msys,  true,  0},
    {0x40044D19ul, "MSYSPARTITION", Target::Msys,  true,  32},
    {0x80044D1Aul, "MSYSTABLE",     Target::Msys,  false, 64},
    {0xC1344B13ul, "BIOSSCHEDULE",  Target::Bios,  false, 308},
    {0xC0884B01ul, "BIOSHWCMD",     Target::Bios,  false, 136},
    {0xC0074B05ul, "BIOSCLOCK",     Target::Bios,  false, 7},
};
// clang-format on

std::string Fmt(const char *format, unsigned long a, unsigned long b = 0)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

int32_t I32(const uint8_t *p)
{
    uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return static_cast<int32_t>(v);
}

uint32_t U32(const uint8_t *p)
{
    return static_cast<uint32_t>(I32(p));
}

// The argument as the log shows it.
std::string Describe(const Request &r, const void *pArg)
{
    const auto *a = static_cast<const uint8_t *>(pArg);
    std::string name = r.name;
    if (name == "MEMERASE" || name == "MEMLOCK" || name == "MEMUNLOCK" || name == "PARTRANGE")
        return Fmt("0x%08lX+0x%08lX", U32(a), U32(a + 4));
    if (name == "FISENTRY") {
        std::string entryName(reinterpret_cast<const char *>(a),
                              strnlen(reinterpret_cast<const char *>(a), 16));
        return "name=\"" + Escape(entryName) + "\"" +
               Fmt(" flash_base=0x%08lX size=0x%08lX", U32(a + 16), U32(a + 20)) +
               Fmt(" data_length=0x%08lX", U32(a + 24));
    }
    if (name == "MSYSFORMAT")
        return std::to_string(reinterpret_cast<uintptr_t>(pArg));
    if (name == "MSYSPARTITION") {
        std::string units;
        for (int k = 0; k < 8; ++k)
            units += (k ? " " : "") + std::to_string(U32(a + 4 * k));
        return units;
    }
    if (name == "BIOSSCHEDULE") {
        int32_t nTime = I32(a);
        std::string text = std::to_string(nTime) + " " + std::to_string(I32(a + 4));
        for (int32_t i = 0; i < nTime && i < 100; ++i) {
            const uint8_t *t = a + 8 + 3 * i;
            char entry[24];
            std::snprintf(entry, sizeof entry, " %02u:%02u 0x%02X", t[1], t[0], t[2]);
            text += entry;
        }
        return text;
    }
    if (name == "BIOSHWCMD") {
        const char *data = reinterpret_cast<const char *>(a + 8);
        return Fmt("0x%04lX ", U32(a)) + std::to_string(I32(a + 4)) + " \"" +
               Escape(std::string(data, strnlen(data, 128))) + "\"";
    }
    return "";
}

// Counts the request against every matching rule; the errno of the first rule that fires.
int Injected(State &s, const std::string &name, const std::string &device)
{
    int err = 0;
    for (Fault &f : s.faults) {
        if ((f.request != "*" && f.request != name) || (f.device != "*" && f.device != device))
            continue;
        ++f.seen;
        if (err == 0 && (f.nth == 0 || f.nth == f.seen))
            err = f.err;
    }
    return err;
}

struct Outcome {
    int result = 0;
    int err = 0;
    bool injected = false;
    int signal = 0; // the caller dies of it once the state is saved
};

Outcome Serve(State &s, const Request *r, int fd, const std::string &dev, void *pArg)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return {-1, EBADF};
    struct stat byFd, byPath;
    if (::fstat(fd, &byFd) == 0 && ::stat(dev.c_str(), &byPath) == 0 &&
        (byFd.st_dev != byPath.st_dev || byFd.st_ino != byPath.st_ino))
        s.violations.push_back("request on a descriptor that is not " + dev);

    size_t k = s.parts.size();
    for (size_t i = 0; i < s.parts.size(); ++i)
        if (s.PartPath(i) == dev)
            k = i;
    bool isBios = !s.devDir.empty() && dev == s.BiosPath();
    if (r == nullptr)
        return {-1, ENOTTY};
    switch (r->target) {
    case Target::Bios:
        if (!isBios)
            return {-1, ENOTTY};
        break;
    case Target::Flash:
        if (k == s.parts.size())
            return {-1, ENOTTY};
        break;
    case Target::Nor:
        if (k == s.parts.size() || s.mode != Mode::Nor)
            return {-1, ENOTTY};
        break;
    case Target::Msys:
        if (k != 0 || s.mode != Mode::Msys)
            return {-1, ENOTTY};
        break;
    }
    if (r->needsWrite && (flags & O_ACCMODE) == O_RDONLY)
        return {-1, EPERM};
    if (r->argSize != 0 && pArg == nullptr)
        return {-1, EFAULT};
    // The records the driver takes in are kept whole, also when it then refuses them, so tests
    // can compare them byte for byte; the log shows only their used part.
    if (r->target == Target::Bios && std::strcmp(r->name, "BIOSCLOCK") != 0)
        s.received.emplace_back(r->name, std::string(static_cast<const char *>(pArg), r->argSize));
    if (r->target == Target::Flash && std::strcmp(r->name, "MEMERASE") == 0 && s.mode == Mode::Nor)
        CheckBackupDurable(s, k);
    if (int err = Injected(s, r->name, dev))
        return err < 0 ? Outcome{-1, 0, true, -err} : Outcome{-1, err, true};
    // A configured answer: negative refuses before anything happens, else it is what a
    // request that did its work returns.
    auto it = s.results.find(r->name);
    int configured = it == s.results.end() ? 0 : it->second;
    if (configured < 0)
        return {-1, -configured};

    auto *a = static_cast<uint8_t *>(pArg);
    std::string name = r->name;
    int err = 0;
    if (name == "MEMGETINFO")
        err = FlashGetInfo(s, k, pArg);
    else if (name == "MEMERASE")
        err = FlashErase(s, k, U32(a), U32(a + 4));
    else if (name == "MEMLOCK" || name == "MEMUNLOCK")
        err = FlashLock(s, k, U32(a), U32(a + 4), name == "MEMLOCK");
    else if (name == "PARTRANGE")
        err = FlashSetRange(s, k, U32(a), U32(a + 4));
    else if (name == "FISENTRY")
        err = FlashSetFisEntry(s, k, a);
    else if (name == "MSYSFORMAT")
        err = MsysFormat(s, reinterpret_cast<uintptr_t>(pArg));
    else if (name == "MSYSPARTITION") {
        uint32_t units[8];
        for (int i = 0; i < 8; ++i)
            units[i] = U32(a + 4 * i);
        err = MsysPartition(s, units);
    } else if (name == "MSYSTABLE")
        err = MsysTable(s, a);
    else if (name == "BIOSCLOCK") {
        std::memset(a, 0, 7);
        std::memcpy(a, s.clock, 3);
    }
    // The BIOS driver never writes back into the schedule or command record, although both
    // requests are read-write.
    if (err)
        return {-1, err};
    return {configured, 0};
}

std::string ResultText(const Outcome &o)
{
    if (o.signal != 0)
        return "killed (injected)";
    if (o.result != -1)
        return std::to_string(o.result);
    const char *errName = strerrorname_np(o.err);
    return "-1 " + std::string(errName ? errName : std::to_string(o.err)) +
           (o.injected ? " (injected)" : "");
}

[[noreturn]] void Abort(const std::exception &e)
{
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
}

// Serves one call on the state named by QELT_SIM_STATE: serve answers it and logs it. Without a
// simulated platform the call fails with errno unbound. Returns as the system call would.
template <typename F> long Answer(int unbound, F serve)
{
    const char *statePath = std::getenv("QELT_SIM_STATE");
    if (statePath == nullptr || *statePath == '\0') {
        errno = unbound;
        return -1;
    }
    int savedErrno = errno;
    Outcome o;
    try {
        Session session(statePath);
        o = serve(session.state());
        session.Save();
    } catch (const std::exception &e) {
        Abort(e);
    }
    // As a kill or a power cut at this moment: the request never reaches the flash.
    if (o.signal != 0)
        ::kill(::getpid(), o.signal);
    errno = o.result == -1 ? o.err : savedErrno;
    return o.result;
}

} // namespace
} // namespace qeltsim

extern "C" int QELTPlatformIoctl(int fd, const char *szDev, unsigned long ulRequest, void *pArg)
{
    using namespace qeltsim;
    return static_cast<int>(Answer(ENOTTY, [&](State &s) {
        Sync(s);
        const Request *r = nullptr;
        for (const Request &candidate : kRequests)
            if (candidate.code == ulRequest)
                r = &candidate;
        std::string dev = szDev ? szDev : "(null)";
        std::string line = r ? r->name : Fmt("IOCTL 0x%08lX", ulRequest);
        line += " " + dev;
        if (r && (r->argSize == 0 || pArg != nullptr)) {
            std::string detail = Describe(*r, pArg);
            if (!detail.empty())
                line += " " + detail;
        }
        Outcome o = Serve(s, r, fd, dev, pArg);
        s.log.push_back(line + " -> " + ResultText(o));
        return o;
    }));
}

extern "C" long QELTPlatformDriverBuffer(int nOp)
{
    using namespace qeltsim;
    return Answer(ENOSYS, [&](State &s) {
        Outcome o;
        if (nOp != 0 && nOp != 1) {
            o = {-1, EINVAL};
        } else if (int err = Injected(s, "DRIVERBUFFER", "*")) {
            o = err < 0 ? Outcome{-1, 0, true, -err} : Outcome{-1, err, true};
        } else {
            auto it = s.results.find("DRIVERBUFFER");
            int result = it == s.results.end() ? 0 : it->second;
            o = result < 0 ? Outcome{-1, -result} : Outcome{result, 0};
            if (o.result != -1)
                s.driverBufferReserved = nOp == 1;
        }
        s.log.push_back("DRIVERBUFFER " + std::to_string(nOp) + " -> " + ResultText(o));
        return o;
    });
}
