// The whole checksum-list verification over a generated directory: the list's file-level loop,
// each named file's stat and spot sum, the cksum answer copied to the scratch file and read back,
// and the trailer. The program's answer is the target's: the target is linked with the pipe
// stream's opens and close wrapped (-Wl,--wrap), and answers a cksum stream from the input, so
// no program runs per input. In a private mount namespace a private /tmp holds the fixed-name
// scratch file, leaving the machine's /tmp untouched; directories of the run under /tmp are
// bound back into it.
//
// Input: a flags byte, then parts separated by NUL bytes: the list, the contents of the files
// "a", "b", "c", and the answers for "a", "b", "c". An empty answer is a program that cannot be
// started; one beginning with '!' exits with status 1 after printing the rest. Flags: bit 0
// requires the trailer; bits 1-3 add a link "l" to "a", a FIFO "p" and a directory "d".
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_files.hpp"
#include "qlibc.h"

namespace {

namespace fs = std::filesystem;

constexpr const char kCksum[] = "/usr/bin/cksum";
constexpr const char *kFiles[] = {"a", "b", "c"};

// The generated directory, in the process's scratch directory.
const std::string &Dir()
{
    static const std::string dir = fuzz::ScratchDir() + "/dir";
    return dir;
}
// The answers of the current input by the file's last name, and the streams handed out for them.
std::map<std::string, std::string> gAnswers;
std::set<FILE *> gStreams;
std::set<FILE *> gFailing;

[[noreturn]] void Fail(const char *what)
{
    std::fprintf(stderr, "checksum_verify_fuzz: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void WriteText(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) ||
        std::fclose(f) != 0)
        Fail(path.c_str());
}

void WriteId(const char *map, const std::string &text)
{
    int fd = ::open(map, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        Fail(map);
    ::close(fd);
}

// The directories under /tmp that the run's arguments name (corpus directories, the artifact
// prefix's directory, an input's directory), which must stay reachable under the private /tmp.
std::set<std::string> PathsUnderTmp(int argc, char **argv)
{
    std::set<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg[0] == '-') {
            const size_t eq = arg.find('=');
            if (eq == std::string::npos)
                continue;
            arg = arg.substr(eq + 1);
        }
        if (arg.empty())
            continue;
        std::error_code ec;
        fs::path path = fs::weakly_canonical(fs::absolute(arg, ec), ec);
        if (ec)
            continue;
        if (!fs::is_directory(path, ec))
            path = path.parent_path();
        if (path.string().rfind("/tmp/", 0) == 0)
            dirs.insert(path.string());
    }
    return dirs;
}

// This process alone sees the private /tmp; the machine's stays untouched, but for the
// directories in keep, bound back at their own paths.
void EnterPrivateMounts(const std::set<std::string> &keep)
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            Fail("unshare");
        WriteId("/proc/self/setgroups", "deny");
        WriteId("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteId("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    } else if (::unshare(CLONE_NEWNS) != 0) {
        Fail("unshare");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Fail("mount --make-rprivate /");
    // Held from inside the new namespace: only its own mounts can be bound there.
    std::vector<std::pair<int, std::string>> held;
    for (const std::string &dir : keep) {
        const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            Fail(dir.c_str());
        held.emplace_back(fd, dir);
    }
    if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        Fail("mount /tmp");
    for (const auto &[fd, dir] : held) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        if (ec || ::mount(source.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            Fail(dir.c_str());
        ::close(fd);
    }
}

std::string ReadText(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

bool Known(int rc)
{
    switch (rc) {
    case 0:
    case QLIB_ERR_CHECKSUM_MISMATCH:
    case QLIB_ERR_STAT_FAILED:
    case QLIB_ERR_SYSTEM_FAILED:
    case QLIB_ERR_OPEN_FAILED:
    case QLIB_ERR_READ_FAILED:
    case QLIB_ERR_WRITE_FAILED:
    case QLIB_ERR_SEEK_FAILED:
    case QLIB_ERR_BAD_OFFSET:
        return true;
    default:
        return false;
    }
}

// A stream that reads the answer for the file at szLast, or no stream without one.
FILE *AnswerStream(const char *szPath, const char *szMode, const char *szLast)
{
    Check(std::strcmp(szPath, kCksum) == 0 && std::strcmp(szMode, "r") == 0);
    Check(szLast != nullptr);
    const char *szSlash = std::strrchr(szLast, '/');
    const auto answer = gAnswers.find(szSlash ? szSlash + 1 : szLast);
    if (answer == gAnswers.end())
        return nullptr;
    const std::string &text = answer->second;
    const bool fails = text[0] == '!';
    FILE *fp = ::tmpfile();
    if (!fp)
        Fail("tmpfile");
    const size_t skip = fails ? 1 : 0;
    if (std::fwrite(text.data() + skip, 1, text.size() - skip, fp) != text.size() - skip ||
        std::fflush(fp) != 0 || std::fseek(fp, 0, SEEK_SET) != 0)
        Fail("tmpfile");
    gStreams.insert(fp);
    if (fails)
        gFailing.insert(fp);
    return fp;
}

} // namespace

extern "C" {

int __real_QLIBCProcPclose(FILE *fp);

// The verification starts cksum only; its last operand is the file asked about.
FILE *__wrap_QLIBCProcPopen(const char *szPath, const char *szMode, const char *szArg, ...)
{
    const char *szLast = szArg;
    va_list ap;
    va_start(ap, szArg);
    for (const char *p = szArg; p; p = va_arg(ap, const char *))
        szLast = p;
    va_end(ap);
    return AnswerStream(szPath, szMode, szLast);
}

FILE *__wrap_QLIBCProcPopenArgv(const char *szPath, const char *szMode, char *const rgszArgv[])
{
    const char *szLast = nullptr;
    for (size_t i = 1; rgszArgv[0] && rgszArgv[i]; ++i)
        szLast = rgszArgv[i];
    return AnswerStream(szPath, szMode, szLast);
}

int __wrap_QLIBCProcPclose(FILE *fp)
{
    if (gStreams.erase(fp) == 0)
        return __real_QLIBCProcPclose(fp);
    const bool fails = gFailing.erase(fp) != 0;
    std::fclose(fp);
    return fails ? 1 << 8 : 0;
}

} // extern "C"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    EnterPrivateMounts(PathsUnderTmp(*argc, *argv));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int flags = data[0];
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size && parts.size() <= 7; ++i) {
        if (data[i] == '\0')
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    parts.resize(7);

    std::error_code ec;
    fs::remove_all(Dir(), ec);
    gAnswers.clear();
    if (::mkdir(Dir().c_str(), 0755) != 0)
        Fail("mkdir");
    WriteText(Dir() + "/checksum.qelt", parts[0]);
    for (int i = 0; i < 3; ++i) {
        WriteText(Dir() + "/" + kFiles[i], parts[1 + i]);
        if (!parts[4 + i].empty())
            gAnswers[kFiles[i]] = parts[4 + i];
    }
    if ((flags & 2) && ::symlink("a", (Dir() + "/l").c_str()) != 0)
        Fail("symlink");
    if ((flags & 4) && ::mkfifo((Dir() + "/p").c_str(), 0644) != 0)
        Fail("mkfifo");
    if ((flags & 8) && ::mkdir((Dir() + "/d").c_str(), 0755) != 0)
        Fail("mkdir");

    const int required = QLIBCChecksumVerifyList(Dir().c_str(), 1);
    const int optional = QLIBCChecksumVerifyList(Dir().c_str(), flags & 1);
    Check(Known(required) && Known(optional));
    // A list that passes with its trailer passes without; a negative offset code draws a
    // random window, so only lists without one are compared.
    if (parts[0].find('-') == std::string::npos && required == 0)
        Check(optional == 0);
    // Verification reads: the list and the files stay as they were.
    Check(ReadText(Dir() + "/checksum.qelt") == parts[0]);
    for (int i = 0; i < 3; ++i)
        Check(ReadText(Dir() + "/" + kFiles[i]) == parts[1 + i]);
    return 0;
}
