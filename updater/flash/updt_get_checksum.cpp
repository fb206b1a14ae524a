// The cksum CRC of a file, computed here: the boot-loader comparison streams the partition and
// the image without a scratch copy in /tmp.
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "flash/flash_engine.hpp"
#include "kit.hpp"
#include "kit_regular_file.hpp"

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The CRC as POSIX cksum defines it: the bytes, then the length in as few bytes as it takes,
// lowest first, then the complement.
class CksumCrc {
  public:
    void Feed(const uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            crc_ = (crc_ << 8) ^ kCrcTable[(crc_ >> 24) ^ p[i]];
        length_ += n;
    }
    uint32_t Final() const
    {
        uint32_t crc = crc_;
        for (uint64_t n = length_; n != 0; n >>= 8)
            crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ (n & 0xFF)];
        return ~crc;
    }
    uint64_t Length() const { return length_; }

  private:
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

// Feeds the file up to llMaxLength bytes (no bound when negative); false on an open or read
// failure (errno tells which) and, with EFBIG, when there is more. A patch file is read only when
// it is a regular file, so that a FIFO or a device in its place cannot hold the read for good.
bool FeedFile(const char *szPath, CksumCrc &crc, bool &bOpened, bool bPatchFile,
              int64_t llMaxLength = -1)
{
    kit::UniqueFd fd(bPatchFile ? kit::OpenRegularFile(szPath)
                                : ::open(szPath, O_RDONLY | O_CLOEXEC));
    bOpened = static_cast<bool>(fd);
    if (!fd)
        return false;
    uint8_t buf[65536];
    for (;;) {
        size_t want = sizeof buf;
        if (llMaxLength >= 0) {
            const uint64_t left = static_cast<uint64_t>(llMaxLength) - crc.Length();
            // At the bound, one byte more tells whether the file ends there.
            want = left == 0 ? 1 : left < want ? static_cast<size_t>(left) : want;
        }
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (llMaxLength >= 0 && crc.Length() == static_cast<uint64_t>(llMaxLength)) {
            errno = EFBIG;
            return false;
        }
        crc.Feed(buf, static_cast<size_t>(n));
    }
}

} // namespace

namespace updt::flash {

bool PaddedFileCrc(const char *szPath, int64_t llMaxLength, int64_t llPadTo, uint32_t *pCrc)
{
    CksumCrc crc;
    bool bOpened = false;
    if (!FeedFile(szPath, crc, bOpened, true, llMaxLength < 0 ? 0 : llMaxLength))
        return false;
    static const std::array<uint8_t, 65536> kErased = [] {
        std::array<uint8_t, 65536> a;
        a.fill(0xFF);
        return a;
    }();
    int64_t llLength = static_cast<int64_t>(crc.Length());
    while (llLength < llPadTo) {
        int64_t n = llPadTo - llLength;
        if (n > static_cast<int64_t>(kErased.size()))
            n = static_cast<int64_t>(kErased.size());
        crc.Feed(kErased.data(), static_cast<size_t>(n));
        llLength += n;
    }
    *pCrc = crc.Final();
    return true;
}

} // namespace updt::flash

extern "C" int UPDTGetChecksum(const char *szPath, char szCrc[16], char szSize[16])
{
    if (!szPath || !szCrc || !szSize) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    szCrc[0] = '\0';
    szSize[0] = '\0';
    CksumCrc crc;
    bool bOpened = false;
    if (!FeedFile(szPath, crc, bOpened, false)) {
        // A file read only in part gives no CRC to compare: the caller must not decide on it.
        if (bOpened)
            syslog(LOG_ERR, "%s:%d Fail to get checksum, err=%m", __FILE__, __LINE__);
        else
            syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    std::snprintf(szCrc, 16, "%u", crc.Final());
    std::snprintf(szSize, 16, "%llu", static_cast<unsigned long long>(crc.Length()));
    return 0;
}
