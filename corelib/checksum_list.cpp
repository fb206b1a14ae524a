// Checksum lists ("checksum.qelt") and the 4-byte spot sums they record.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit.hpp"

namespace {

constexpr const char kScratchPath[] = "/tmp/cksum.tmp";

constexpr int kLineSize = 512; // a line of 510 characters and its line feed is read whole
constexpr size_t kNumberLimit = 15;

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

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// A carriage return ends a line like a line feed, so lists written with CRLF verify.
bool EndsLine(char c) { return c == '\0' || c == '\n' || c == '\r'; }
bool IsEmptyLine(const char *line) { return EndsLine(line[0]); }

// Reads blank-separated fields of one line. A field longer than its limit is cut there and
// the rest of it becomes the next field, as with scanf's "%15s".
class FieldReader {
public:
    explicit FieldReader(const char *line) : p_(line) {}

    // Copies the next field (at most limit characters) into out[limit + 1]; false at the
    // end of the line.
    bool Next(char *out, size_t limit) {
        while (IsBlank(*p_))
            ++p_;
        if (EndsLine(*p_))
            return false;
        size_t n = 0;
        while (n < limit && !EndsLine(*p_) && !IsBlank(*p_))
            out[n++] = *p_++;
        out[n] = '\0';
        return true;
    }

private:
    const char *p_;
};

} // namespace

extern "C" int QLIBCChecksumSampleGet(const char *szPath, int *pOffset, int *pSum, int *pSize)
{
    if (!szPath || !pOffset || !pSum || !pSize)
        return QLIB_ERR_BAD_PARAMETERS;
    const int32_t code = *pOffset;
    struct stat st;
    if (::lstat(szPath, &st) != 0)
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

    // Sizes the 32-bit fields cannot hold never verify; failing here also keeps the window
    // length and the modulo below away from zero and negative sizes.
    if (st.st_size < 0 || st.st_size > INT32_MAX)
        return QLIB_ERR_STAT_FAILED;
    const int64_t size = st.st_size;
    if (size == 0)
        return reportFixed(kEmptySample);

    int64_t window = code < 0 ? ::random() % size : static_cast<int64_t>(code) - size;
    if (window < 0)
        return QLIB_ERR_BAD_OFFSET;
    // A link is never followed: its spot sum is the window start itself.
    if (S_ISLNK(st.st_mode))
        return report(window, static_cast<int32_t>(window), static_cast<int32_t>(size));

    kit::UniqueFd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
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
    // Not through a link planted under the fixed name in /tmp.
    kit::UniqueFd fd(::open(kScratchPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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
