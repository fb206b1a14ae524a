// The partition query's reading of a "sfdisk -l -uS -N<n>" line, on arbitrary lines. A line is
// taken only with five blank-separated columns and a blank after the fifth; the start sector and
// the count are the decimal columns 2 and 4 as strtoull and strtoll read them, and a refused
// line leaves the answer untouched.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "disk/partition_config_line.hpp"

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The columns as the tool prints them: the first may be empty (a line that starts with a
// blank); the others are separated by runs of blanks. Whether a blank follows the fifth.
std::vector<std::string> Columns(std::string_view line, bool *blankAfterFifth)
{
    std::vector<std::string> columns;
    size_t pos = 0;
    *blankAfterFifth = false;
    while (columns.size() < 5) {
        if (!columns.empty()) {
            if (pos >= line.size())
                break;
            while (pos < line.size() && IsBlank(line[pos]))
                ++pos;
        }
        const size_t start = pos;
        while (pos < line.size() && !IsBlank(line[pos]))
            ++pos;
        columns.emplace_back(line.substr(start, pos - start));
    }
    *blankAfterFifth = columns.size() == 5 && pos < line.size();
    return columns;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The query reads at most 255 bytes up to the line feed.
    std::string_view line(reinterpret_cast<const char *>(data), std::min<size_t>(size, 255));
    line = line.substr(0, line.find('\n'));
    // Held in a block of its own size, so a read past the line's end is caught.
    const std::vector<char> copy(line.begin(), line.end());
    line = std::string_view(copy.data(), copy.size());

    qelt::disk::PartitionConfig config{0xAAAA, 0xBBBB, -0xCCCC};
    const bool taken = qelt::disk::ParsePartitionLine(line, &config);
    bool blankAfterFifth = false;
    const std::vector<std::string> columns = Columns(line, &blankAfterFifth);
    Check(taken == blankAfterFifth);
    if (!taken) {
        Check(config.startSector == 0xAAAA && config.partitionId == 0xBBBB &&
              config.sectorCount == -0xCCCC);
        return 0;
    }
    // Columns hold no NUL byte as the tool prints them; one cuts the number short.
    const std::string start = columns[1].substr(0, columns[1].find('\0'));
    const std::string count = columns[3].substr(0, columns[3].find('\0'));
    Check(config.startSector == std::strtoull(start.c_str(), nullptr, 10));
    Check(config.sectorCount == std::strtoll(count.c_str(), nullptr, 10));
    // An id of up to eight hexadecimal digits is read whole.
    const std::string &id = columns[4];
    if (!id.empty() && id.size() <= 8 &&
        std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(c & 0xFF); }))
        Check(config.partitionId == std::strtoul(id.c_str(), nullptr, 16));
    return 0;
}
