// Internal kit shared by the libraries and the updater: owners that release what a function
// took on every way out. Never part of a public header, and it includes none of the project.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kit {

// A descriptor closed on scope exit. close() reports the result for data that must land.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    [[nodiscard]] int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

  private:
    int fd_ = -1;
};

// A stdio stream closed on scope exit; close() reports whether buffered data landed.
class UniqueFile {
  public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *fp) : fp_(fp) {}
    UniqueFile(UniqueFile &&o) noexcept : fp_(std::exchange(o.fp_, nullptr)) {}
    UniqueFile &operator=(UniqueFile &&o) noexcept
    {
        if (this != &o) {
            reset();
            fp_ = std::exchange(o.fp_, nullptr);
        }
        return *this;
    }
    ~UniqueFile() { reset(); }
    FILE *get() const { return fp_; }
    explicit operator bool() const { return fp_ != nullptr; }
    FILE *release() { return std::exchange(fp_, nullptr); }
    void reset(FILE *fp = nullptr)
    {
        if (fp_) {
            int saved = errno;
            ::fclose(fp_);
            errno = saved;
        }
        fp_ = fp;
    }
    [[nodiscard]] int close() { return fp_ ? ::fclose(std::exchange(fp_, nullptr)) : 0; }

  private:
    FILE *fp_ = nullptr;
};

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
// A malloc'd block freed on scope exit; release() hands it to a caller who frees it.
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Restores errno on scope exit, for functions documented to leave it as it was.
class ErrnoGuard {
  public:
    ErrnoGuard() : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard &) = delete;
    ErrnoGuard &operator=(const ErrnoGuard &) = delete;

  private:
    int saved_;
};

// Sets the umask for a scope and restores the old one on every way out.
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

  private:
    mode_t old_;
};

// A temporary file made by mkstemp from "<target>.XXXXXX" beside its target; removed on scope
// exit unless commit() renamed it over the target.
class TempFile {
  public:
    explicit TempFile(const std::string &target) : target_(target), path_(target + ".XXXXXX")
    {
        fd_.reset(::mkstemp(path_.data()));
        if (!fd_)
            path_.clear();
    }
    ~TempFile()
    {
        if (!path_.empty()) {
            int saved = errno;
            ::unlink(path_.c_str());
            errno = saved;
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    UniqueFd &owner() { return fd_; }
    // Renames the temporary file over its target; the caller has flushed, synced and closed it.
    [[nodiscard]] int commit()
    {
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            return -1;
        path_.clear();
        return 0;
    }

  private:
    std::string target_;
    std::string path_;
    UniqueFd fd_;
};

// The process's umask, read where no other thread can be caught creating under a changed one
// (/proc), else by setting it back at once.
inline mode_t CurrentUmask()
{
    if (FILE *fp = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool bFound = false;
        while (!bFound && std::fgets(line, sizeof line, fp))
            bFound = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(fp);
        if (bFound)
            return static_cast<mode_t>(mask & 0777);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// open(2) with O_CREAT | O_EXCL for a file that must have the mode asked for under the umask from
// the moment it exists. Under a default ACL the kernel ignores the umask and hands its entries
// on, write for others among them; made with no permission bits and then given its mode, the file
// lets no one else in before fchmod sets its mask, and none after but as the mode allows.
inline int OpenNew(const char *path, int flags, mode_t mode)
{
    UniqueFd fd(::open(path, flags | O_CREAT | O_EXCL, 0));
    if (!fd)
        return -1;
    if (::fchmod(fd.get(), mode & ~CurrentUmask() & 07777) != 0) {
        const int err = errno;
        ::unlink(path);
        errno = err;
        return -1;
    }
    return fd.release();
}

// open(2) with O_CREAT: an existing file is opened as it is (unless O_EXCL), a missing one made
// by OpenNew.
inline int OpenOrCreate(const char *path, int flags, mode_t mode)
{
    if (flags & O_EXCL)
        return OpenNew(path, flags, mode);
    for (int tries = 0; tries < 3; ++tries) {
        const int fd = OpenNew(path, flags, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        const int existing = ::open(path, flags & ~O_CREAT);
        if (existing >= 0 || errno != ENOENT)
            return existing;
    }
    errno = EEXIST;
    return -1;
}

// Writes out everything cached for the file system that holds dir (syncfs): what was written
// there is then on the medium and survives a power cut. false with errno.
inline bool SyncFileSystemOf(const char *dir)
{
    UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::syncfs(fd.get()) == 0;
}

} // namespace kit
