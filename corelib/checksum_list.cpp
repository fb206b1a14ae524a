// Checksum lists ("checksum.qelt") and the 4-byte spot sums they record.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum_list_line.hpp"
#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "kit_regular_file.hpp"
#include "kit_text.hpp"
#include "qlibc.h"

namespace qlibc::checksum {

constexpr const char kTrailerTag[] = "Qeltcksum";

bool TrailerMatches(const char *afterHash, const Totals &totals)
{
    FieldReader reader(afterHash);
    char tag[kNumberLimit + 1];
    if (!reader.Next(tag, kNumberLimit) || std::strcmp(tag, kTrailerTag) != 0)
        return false;
    for (uint32_t total : {totals.sizes, totals.offsets, totals.sums}) {
        char number[kNumberLimit + 1];
        if (!reader.Next(number, kNumberLimit) ||
            kit::ToInt32(number) != static_cast<int32_t>(total))
            return false;
    }
    return true;
}

bool ParseDataLine(const char *line, DataLine *d)
{
    FieldReader reader(line);
    return reader.Next(d->crc, kNumberLimit) && reader.Next(d->size, kNumberLimit) &&
           reader.Next(d->path, kPathLimit) && reader.Next(d->offset, kNumberLimit) &&
           reader.Next(d->sum, kNumberLimit);
}

} // namespace qlibc::checksum

namespace {

using namespace qlibc::checksum;

constexpr const char kListName[] = "checksum.qelt";
constexpr const char kScratchPath[] = "/tmp/cksum.tmp";
constexpr const char kCksumPath[] = "/usr/bin/cksum";

constexpr int kLineSize = 512; // a line of 510 characters and its line feed is read whole
constexpr size_t kPathSize = 256;

// What the spot sum reports for files it does not read.
struct FixedSample {
    int32_t offset;
    int32_t sum;
    int32_t size;
};
constexpr FixedSample kBlockDeviceSample{117, 2552, 0};
constexpr FixedSample kCharDeviceSample{130, 1814, 0};
constexpr FixedSample kFifoSample{51, 1824, 0};
constexpr FixedSample kEmptySample{0, 2767, 0};

// lstat for files whose size must fit the lists' 32-bit fields. A larger size cannot be
// represented, so it fails like lstat's EOVERFLOW; such a file could never verify, and the
// spot sum never sees a size whose low 32 bits are zero or negative.
bool StatListed(const char *path, struct stat *st)
{
    if (::lstat(path, st) != 0)
        return false;
    return st->st_size >= 0 && st->st_size <= INT32_MAX;
}

bool WriteAll(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

extern "C" int QLIBCChecksumSampleGet(const char *szPath, int *pOffset, int *pSum, int *pSize)
{
    if (!szPath || !pOffset || !pSum || !pSize)
        return QLIB_ERR_BAD_PARAMETERS;
    const int32_t code = *pOffset;
    struct stat st;
    if (!StatListed(szPath, &st))
        return QLIB_ERR_STAT_FAILED;

    auto report = [&](int64_t offset, int32_t sum, int32_t size) {
        *pOffset = static_cast<int>(offset);
        *pSum = sum;
        *pSize = size;
        return 0;
    };
    auto reportFixed = [&](const FixedSample &f) { return report(f.offset, f.sum, f.size); };
    if (S_ISBLK(st.st_mode))
        return reportFixed(kBlockDeviceSample);
    if (S_ISCHR(st.st_mode))
        return reportFixed(kCharDeviceSample);
    if (S_ISFIFO(st.st_mode))
        return reportFixed(kFifoSample);

    const int64_t size = st.st_size;
    if (size == 0)
        return reportFixed(kEmptySample);

    int64_t window = code < 0 ? ::random() % size : static_cast<int64_t>(code) - size;
    if (window < 0)
        return QLIB_ERR_BAD_OFFSET;
    // A link is never followed: its spot sum is the window start itself.
    if (S_ISLNK(st.st_mode))
        return report(window, static_cast<int32_t>(window), static_cast<int32_t>(size));

    // A file swapped for a FIFO or a device since the stat is not read.
    kit::UniqueFd fd(kit::OpenRegularFile(szPath));
    if (!fd)
        return QLIB_ERR_OPEN_FAILED;
    // Moved once, and by 4 rather than to the end: writers rely on finding the same window
    // again from the recorded offset code.
    if (window + 3 >= size)
        window = window > 3 ? window - 4 : (size > 3 ? size - 4 : 0);
    if (::lseek(fd.get(), static_cast<off_t>(window), SEEK_SET) < 0)
        return QLIB_ERR_SEEK_FAILED;
    unsigned char bytes[4] = {};
    const size_t want = size < 4 ? static_cast<size_t>(size) : sizeof bytes;
    ssize_t got;
    do
        got = ::read(fd.get(), bytes, want);
    while (got < 0 && errno == EINTR);
    if (got < 0 || static_cast<size_t>(got) != want)
        return QLIB_ERR_READ_FAILED;
    int32_t sum = 0;
    for (unsigned char b : bytes)
        sum += b;
    return report(window, sum, static_cast<int32_t>(size));
}

extern "C" int QLIBCChecksumCrcCompare(const char *szCrc, const char *szSize)
{
    if (!szCrc || !szSize)
        return QLIB_ERR_BAD_PARAMETERS;
    // Only the file this process wrote: not through a link or anything else planted there.
    kit::UniqueFd fd(kit::OpenFixedName(kScratchPath, O_RDONLY));
    if (!fd)
        return QLIB_ERR_OPEN_FAILED;
    kit::UniqueFile file(::fdopen(fd.get(), "r"));
    if (!file)
        return QLIB_ERR_OPEN_FAILED;
    fd.release();

    char line[kLineSize];
    if (!std::fgets(line, sizeof line, file.get()) || IsEmptyLine(line))
        return QLIB_ERR_CHECKSUM_MISMATCH;
    FieldReader reader(line);
    char crc[kNumberLimit + 1];
    char size[kNumberLimit + 1];
    if (!reader.Next(crc, kNumberLimit) || !reader.Next(size, kNumberLimit))
        return QLIB_ERR_CHECKSUM_MISMATCH;
    if (std::strcmp(crc, szCrc) != 0 || std::strcmp(size, szSize) != 0)
        return QLIB_ERR_CHECKSUM_MISMATCH;
    return 0;
}

namespace {

// Keeps the caller's last error across the pipe-stream calls, which record their own
// failures: these functions report through their result only.
class LastErrorKeeper {
  public:
    LastErrorKeeper()
        : code_(QLIBCErrorGetCode()), file_(QLIBCErrorGetFile()), line_(QLIBCErrorGetLine())
    {
    }
    ~LastErrorKeeper() { QLIBCErrorSet(code_, file_, line_); }
    LastErrorKeeper(const LastErrorKeeper &) = delete;
    LastErrorKeeper &operator=(const LastErrorKeeper &) = delete;

  private:
    int code_;
    const char *file_;
    int line_;
};

// Copies the command's output for the file at path into the scratch file.
int CopyCommandOutput(const char *path, int scratch)
{
    LastErrorKeeper keep;
    // "--": a listed name that begins with "-" is a file, never an option.
    FILE *pipe = QLIBCProcPopen(kCksumPath, "r", "-o", "3", "--", path, nullptr);
    if (!pipe)
        return QLIB_ERR_SYSTEM_FAILED;
    bool written = true;
    char buf[4096];
    size_t n;
    while (written && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        written = WriteAll(scratch, buf, n);
    const bool readFailed = std::ferror(pipe) != 0;
    const int status = QLIBCProcPclose(pipe);
    if (!written)
        return QLIB_ERR_WRITE_FAILED;
    // A lost read is no output at all: the comparison must not run on a part of it.
    if (readFailed || status != 0)
        return QLIB_ERR_SYSTEM_FAILED;
    return 0;
}

// Rewrites the scratch file with the text a line's crc and size fields are compared with.
int WriteScratch(const char *path, const struct stat &st)
{
    // Always created afresh (O_EXCL), never through a link or into a file another user made
    // under the fixed name; in the sticky /tmp nobody else can then replace or rewrite it
    // before it is read.
    kit::UniqueFd scratch(kit::OpenFixedName(kScratchPath, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!scratch)
        return QLIB_ERR_SYSTEM_FAILED;

    if (S_ISREG(st.st_mode)) {
        if (int rc = CopyCommandOutput(path, scratch.get()))
            return rc;
        return scratch.close() == 0 ? 0 : QLIB_ERR_WRITE_FAILED;
    }
    char text[32];
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        std::snprintf(text, sizeof text, "0 0\n");
    else if (S_ISLNK(st.st_mode))
        std::snprintf(text, sizeof text, "0 %d\n", static_cast<int32_t>(st.st_size));
    else
        return QLIB_ERR_SYSTEM_FAILED; // a directory or socket has no checksum
    if (!WriteAll(scratch.get(), text, std::strlen(text)) || scratch.close() != 0)
        return QLIB_ERR_SYSTEM_FAILED;
    return 0;
}

int VerifyDataLine(const char *dir, const DataLine &line, Totals *totals)
{
    char path[kPathSize];
    struct stat st;
    if (!kit::JoinPath(path, dir, line.path) || !StatListed(path, &st))
        return QLIB_ERR_STAT_FAILED;
    if (int rc = WriteScratch(path, st))
        return rc;

    const int32_t code = kit::ToInt32(line.offset);
    totals->offsets += static_cast<uint32_t>(code);
    int offset = code, sum = 0, size = 0;
    if (int rc = QLIBCChecksumSampleGet(path, &offset, &sum, &size))
        return rc;
    if (kit::ToInt32(line.sum) != sum || kit::ToInt32(line.size) != size)
        return QLIB_ERR_CHECKSUM_MISMATCH;
    totals->sums += static_cast<uint32_t>(sum);
    if (int rc = QLIBCChecksumCrcCompare(line.crc, line.size))
        return rc;
    totals->sizes += static_cast<uint32_t>(size);
    return 0;
}

} // namespace

extern "C" int QLIBCChecksumVerifyList(const char *szDir, int bTrailerRequired)
{
    if (!szDir || !*szDir)
        return QLIB_ERR_EMPTY_PATH;
    char listPath[kPathSize];
    if (!kit::JoinPath(listPath, szDir, kListName))
        return QLIB_ERR_OPEN_FAILED;
    // A list that is a FIFO or a device would never end.
    kit::UniqueFd fdList(kit::OpenRegularFile(listPath));
    kit::UniqueFile list(fdList ? ::fdopen(fdList.get(), "r") : nullptr);
    if (!list)
        return QLIB_ERR_OPEN_FAILED;
    fdList.release();

    Totals totals;
    bool linePassed = false;
    bool trailerMatched = false;
    char line[kLineSize];
    while (!trailerMatched && std::fgets(line, sizeof line, list.get())) {
        if (IsEmptyLine(line))
            return QLIB_ERR_CHECKSUM_MISMATCH;
        if (line[0] == '#') {
            if (!TrailerMatches(line + 1, totals))
                return QLIB_ERR_CHECKSUM_MISMATCH;
            trailerMatched = true;
            continue;
        }
        DataLine data;
        if (!ParseDataLine(line, &data))
            return QLIB_ERR_CHECKSUM_MISMATCH;
        if (int rc = VerifyDataLine(szDir, data, &totals))
            return rc;
        linePassed = true;
    }
    // A list that cannot be read to its end was not verified, whatever its first lines said.
    if (!trailerMatched && std::ferror(list.get()))
        return QLIB_ERR_READ_FAILED;
    if (!linePassed || (bTrailerRequired && !trailerMatched))
        return QLIB_ERR_CHECKSUM_MISMATCH;
    return 0;
}

extern "C" int QLIBCChecksumVerifyDir(const char *szDir)
{
    if (!szDir || !*szDir)
        return QLIB_ERR_EMPTY_PATH;
    return QLIBCChecksumVerifyList(szDir, 0);
}
