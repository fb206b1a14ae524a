#include "sim_state.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qeltsim {

namespace {

[[noreturn]] void Fail(const std::string &what, const std::string &path)
{
    throw std::runtime_error("platform simulator: " + what + " " + path + ": " +
                             std::strerror(errno));
}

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
            int saved = errno;
            ::close(fd);
            errno = saved;
            Fail("cannot write", path);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0)
        Fail("cannot write", path);
}

std::string ImagePath(const std::string &statePath, unsigned generation)
{
    return statePath + ".flash." + std::to_string(generation);
}

const char *ModeName(Mode m)
{
    return m == Mode::Msys ? "msys" : "nor";
}

void Parse(State &s, const std::string &text, const std::string &path)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        std::istringstream fields(rest);
        auto need = [&](bool ok) {
            if (!ok) {
                errno = EINVAL;
                Fail("bad line '" + line + "' in", path);
            }
        };
        if (key == "devdir") {
            s.devDir = rest;
        } else if (key == "mode") {
            s.mode = rest == "msys" ? Mode::Msys : Mode::Nor;
        } else if (key == "erasesize") {
            need(static_cast<bool>(fields >> s.eraseSize));
        } else if (key == "strict") {
            s.strictResize = rest == "1";
        } else if (key == "part") {
            Part p;
            need(static_cast<bool>(fields >> p.start >> p.size >> p.datalen));
            if (fields >> std::ws)
                std::getline(fields, p.name);
            s.parts.push_back(p);
        } else if (key == "locked") {
            uint32_t block;
            while (fields >> block)
                s.locked.insert(block);
        } else if (key == "fault") {
            Fault f;
            need(static_cast<bool>(fields >> f.request >> f.device >> f.nth >> f.err >> f.seen));
            s.faults.push_back(f);
        } else if (key == "result") {
            std::string name;
            int value = 0;
            need(static_cast<bool>(fields >> name >> value));
            s.results[name] = value;
        } else if (key == "clock") {
            unsigned v[3] = {0, 0, 0};
            need(static_cast<bool>(fields >> v[0] >> v[1] >> v[2]));
            for (int i = 0; i < 3; ++i)
                s.clock[i] = static_cast<uint8_t>(v[i]);
        } else if (key == "driverbuffer") {
            s.driverBufferReserved = rest == "1";
        } else if (key == "image") {
            need(static_cast<bool>(fields >> s.imageGeneration));
        } else if (key == "log") {
            s.log.push_back(rest);
        } else if (key == "received") {
            std::string name, hex;
            need(static_cast<bool>(fields >> name >> hex) && hex.size() % 2 == 0);
            std::string bytes;
            for (size_t i = 0; i < hex.size(); i += 2)
                bytes += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
            s.received.emplace_back(name, bytes);
        } else if (key == "violation") {
            s.violations.push_back(rest);
        } else {
            need(key.empty());
        }
    }
}

std::string Format(const State &s)
{
    std::ostringstream out;
    out << "devdir " << s.devDir << '\n'
        << "mode " << ModeName(s.mode) << '\n'
        << "erasesize " << s.eraseSize << '\n'
        << "strict " << (s.strictResize ? 1 : 0) << '\n';
    for (const Part &p : s.parts)
        out << "part " << p.start << ' ' << p.size << ' ' << p.datalen << ' ' << p.name << '\n';
    out << "locked";
    for (uint32_t b : s.locked)
        out << ' ' << b;
    out << '\n';
    for (const Fault &f : s.faults)
        out << "fault " << f.request << ' ' << f.device << ' ' << f.nth << ' ' << f.err << ' '
            << f.seen << '\n';
    for (const auto &[name, value] : s.results)
        out << "result " << name << ' ' << value << '\n';
    out << "clock " << unsigned{s.clock[0]} << ' ' << unsigned{s.clock[1]} << ' '
        << unsigned{s.clock[2]} << '\n';
    out << "driverbuffer " << (s.driverBufferReserved ? 1 : 0) << '\n';
    out << "image " << s.imageGeneration << '\n';
    for (const std::string &l : s.log)
        out << "log " << l << '\n';
    for (const auto &[name, bytes] : s.received) {
        out << "received " << name << ' ';
        for (unsigned char c : bytes) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out << kHex[c >> 4] << kHex[c & 15];
        }
        out << '\n';
    }
    for (const std::string &v : s.violations)
        out << "violation " << v << '\n';
    return out.str();
}

} // namespace

// The state file is replaced whole on every save, so the lock lives in a file of its own. The
// image goes to a file of a new generation before the state that names it is renamed into
// place: a process killed half-way through a save leaves the earlier state and image whole.
Session::Session(const std::string &statePath) : path_(statePath)
{
    std::string lockPath = path_ + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ < 0)
        Fail("cannot open", lockPath);
    while (::flock(lockFd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int saved = errno;
            ::close(lockFd_);
            errno = saved;
            Fail("cannot lock", lockPath);
        }
    }
    try {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::string text;
            try {
                text = ReadAll(fd, path_);
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
            Parse(state_, text, path_);
        } else if (errno != ENOENT) {
            Fail("cannot open", path_);
        }
        loadedGeneration_ = state_.imageGeneration;
        std::string image = ImagePath(path_, loadedGeneration_);
        int img = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        if (img >= 0) {
            struct stat st;
            bool ok = ::fstat(img, &st) == 0;
            state_.image.resize(ok ? static_cast<size_t>(st.st_size) : 0);
            ok = ok && ::pread(img, state_.image.data(), state_.image.size(), 0) ==
                           static_cast<ssize_t>(state_.image.size());
            ::close(img);
            if (!ok)
                Fail("cannot read", image);
        } else if (errno != ENOENT) {
            Fail("cannot open", image);
        }
    } catch (...) {
        ::close(lockFd_);
        throw;
    }
}

Session::~Session()
{
    if (lockFd_ >= 0)
        ::close(lockFd_); // also drops the lock
}

void Session::Save()
{
    // Generations count from what was loaded, even when a caller replaced the whole state.
    state_.imageGeneration = loadedGeneration_;
    if (state_.imageDirty) {
        state_.imageGeneration = loadedGeneration_ + 1;
        WriteNew(ImagePath(path_, state_.imageGeneration), state_.image.data(),
                 state_.image.size());
    }
    std::string text = Format(state_);
    std::string temp = path_ + ".new";
    WriteNew(temp, text.data(), text.size());
    if (::rename(temp.c_str(), path_.c_str()) != 0)
        Fail("cannot rename", temp);
    if (state_.imageGeneration != loadedGeneration_) {
        ::unlink(ImagePath(path_, loadedGeneration_).c_str()); // no longer named by the state
        loadedGeneration_ = state_.imageGeneration;
        state_.imageDirty = false;
    }
}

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
