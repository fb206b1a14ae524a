// The FIS directory reader over a device file holding the input. The count mode and a copy into
// a buffer of a size the input picks must agree with the records the file holds up to its end
// marker, and the copy must never write past the buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_files.hpp"
#include "qelt.h"

namespace {

constexpr size_t kRecord = 256;

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the copy buffer's size in records, with an odd tail for some values.
    const int cbEntries = static_cast<int>((data[0] & 0x0F) * kRecord + (data[0] & 0x10 ? 7 : 0));
    const std::string dev = fuzz::WriteScratch("mtd5", data + 1, size - 1);
    const uint8_t *file = data + 1;
    const size_t cbFile = size - 1;

    // Records up to the first whose first byte is 0xFF; -1 when the file ends before one.
    int expected = -1;
    for (size_t at = 0; at + kRecord <= cbFile; at += kRecord) {
        if (file[at] == 0xFF) {
            expected = static_cast<int>(at / kRecord);
            break;
        }
    }

    int end = -7;
    const int count = QELTMTDGetPartitionInfo(dev.c_str(), nullptr, 0, &end);
    Check(count == expected);
    Check(end == (count < 0 ? -7 : count * static_cast<int>(kRecord)));

    if (cbEntries == 0)
        return 0;
    // Exactly the size given, so a write past it is caught.
    std::vector<uint8_t> buf(static_cast<size_t>(cbEntries), 0xAA);
    end = -7;
    const int copied = QELTMTDGetPartitionInfo(dev.c_str(), buf.data(), cbEntries, &end);
    const bool fits = expected >= 0 && static_cast<size_t>(expected) * kRecord <= buf.size();
    Check(copied == (fits ? expected : -1));
    Check(end == (fits ? expected * static_cast<int>(kRecord) : -7));
    // Whole records before the failing one are copied; no byte beyond them is touched.
    const size_t recordsRead = expected >= 0 ? static_cast<size_t>(expected) : cbFile / kRecord;
    const size_t cbCopied = std::min(recordsRead, buf.size() / kRecord) * kRecord;
    Check(std::memcmp(buf.data(), file, cbCopied) == 0);
    for (size_t i = cbCopied; i < buf.size(); ++i)
        Check(buf[i] == 0xAA);
    return 0;
}
