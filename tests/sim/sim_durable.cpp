// What a power cut would keep: the files of the followed directories as the last sync, syncfs
// or fsync that covered them left them. The updater's test build reports its syncs here (the
// sync hook); an erase of a partition whose backup changed since is a violation, since a cut in
// that erase would lose the partition and its copy together.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "qeltsim.hpp"
#include "sim_state.hpp"

namespace qeltsim {

namespace {

// FNV-1a over the file's bytes; 0 when it cannot be read.
uint64_t FingerprintOf(const std::string &path)
{
    // With O_NOFOLLOW a symlink fails to open and yields 0, the same as a missing file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    uint64_t h = 1469598103934665603ull;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    ::close(fd);
    // A read error partway through also gives 0. An empty file gives the starting value, not 0, so
    // it stays distinct from an unreadable one.
    return n < 0 ? 0 : h;
}

// The regular files directly in dir, by path.
std::vector<std::pair<std::string, struct stat>> FilesIn(const std::string &dir)
{
    std::vector<std::pair<std::string, struct stat>> files;
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return files;
    while (const dirent *e = ::readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        // lstat keeps symlinks out of the list. "." and ".." are directories, so they are skipped
        // as well.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.emplace_back(path, st);
    }
    ::closedir(d);
    // Sorting by path makes the order of entries in a Syncs record independent of readdir order.
    std::sort(files.begin(), files.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    return files;
}

} // namespace

// This is the same hash as FingerprintOf, so a test can compare a Syncs fingerprint with
// Fingerprint of the bytes it expects.
uint64_t Sim::Fingerprint(const std::string &bytes)
{
    uint64_t h = 1469598103934665603ull;
    for (char c : bytes)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// Rewriting a file in place changes its ctime, and replacing it by rename changes its inode, so
// either change makes the signature differ from the one recorded at the sync.
DurableSig SigOf(const struct stat &st)
{
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size), st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

void CheckBackupDurable(State &s, size_t k)
{
    if (k >= s.parts.size())
        return;
    for (const std::string &dir : s.watched) {
        const std::string path = dir + "/mtd_" + s.parts[k].name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        auto it = s.durable.find(path);
        // A backup counts as synced only if a sync recorded it and it has not changed since. A
        // backup that does not exist raises no violation at all.
        if (it != s.durable.end() && it->second == SigOf(st))
            continue;
        std::string v =
            "erase of mtd" + std::to_string(k) + " before its backup " + path + " was synced";
        // The same message is stored once, however many erases repeat it.
        if (std::find(s.violations.begin(), s.violations.end(), v) == s.violations.end())
            s.violations.push_back(v);
    }
}

void NoteSync(SyncScope scope, int fd)
{
    const char *statePath = std::getenv("QELT_SIM_STATE");
    // Nothing is done when no platform is bound or a Session is already active in this process.
    if (!statePath || !*statePath || Session::Active())
        return;
    // errno is restored on every return, so the caller sees the errno its real sync call left.
    const int savedErrno = errno;
    struct stat target {};
    // Only the FileSystem and File scopes need the target. If fstat fails, the sync is not
    // recorded.
    if (scope != SyncScope::All && ::fstat(fd, &target) != 0) {
        errno = savedErrno;
        return;
    }
    try {
        Session session(statePath);
        State &s = session.state();
        if (s.watched.empty()) {
            errno = savedErrno;
            return;
        }
        std::vector<SyncedFile> seen;
        for (const std::string &dir : s.watched) {
            for (const auto &[path, st] : FilesIn(dir)) {
                // All covers every file, FileSystem covers files on the target's device, and File
                // covers only the target's device and inode.
                bool covered = scope == SyncScope::All ||
                               (scope == SyncScope::FileSystem && st.st_dev == target.st_dev) ||
                               (st.st_dev == target.st_dev && st.st_ino == target.st_ino);
                if (covered)
                    s.durable[path] = SigOf(st);
                // An fsync marks files durable but adds no Syncs record.
                if (scope != SyncScope::File)
                    seen.push_back({path, FingerprintOf(path), covered});
            }
        }
        if (scope != SyncScope::File)
            s.syncs.push_back(std::move(seen));
        session.Save();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        // A failure in the state file ends the program with the message instead of returning from
        // the sync.
        std::abort();
    }
    errno = savedErrno;
}

int SyncFault()
{
    const char *statePath = std::getenv("QELT_SIM_STATE");
    if (!statePath || !*statePath || Session::Active())
        return 0;
    const int savedErrno = errno;
    int err = 0;
    try {
        Session session(statePath);
        bool bCounted = false;
        for (Fault &f : session.state().faults) {
            if (f.request != "SYNCFS")
                continue;
            bCounted = true;
            ++f.seen;
            // Every SYNCFS rule counts the call, but only the first one that fires sets err. A
            // rule with nth 2 fires on the second call only, while nth 0 fires on every call.
            if (err == 0 && (f.nth == 0 || f.nth == f.seen))
                err = f.err;
        }
        // Only a call that counted some rule rewrites the state.
        if (bCounted)
            session.Save();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
    errno = savedErrno;
    return err;
}

} // namespace qeltsim
