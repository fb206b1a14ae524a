// Version strings for the ordering: three strings split at the first two NUL bytes. The order
// must be reflexive and antisymmetric, must never go round in a circle, and is a total preorder
// among strings that do not end in a dot. A trailing dot is the one exception the rules make:
// "1." equals both "1" and "1.0", while "1" is below "1.0".
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "updater.h"

namespace {

// The comparison reads at most this many characters of each string.
constexpr size_t kRead = 31;

void Require(bool ok, const char *szWhat, const std::string &a, const std::string &b,
             const std::string &c = "")
{
    if (ok)
        return;
    std::fprintf(stderr, "version order: %s: \"%s\" \"%s\" \"%s\"\n", szWhat, a.c_str(), b.c_str(),
                 c.c_str());
    __builtin_trap();
}

int Compare(const std::string &a, const std::string &b)
{
    const int r = CompareVersionString(a.c_str(), b.c_str());
    Require(r >= -1 && r <= 1, "answer out of range", a, b);
    return r;
}

bool EndsInDot(const std::string &s)
{
    const std::string read = s.substr(0, kRead);
    return !read.empty() && read.back() == '.';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::array<std::string, 3> v;
    size_t pos = 0;
    for (std::string &s : v) {
        if (pos > input.size())
            break;
        const size_t cut = std::min(input.find('\0', pos), input.size());
        s = input.substr(pos, cut - pos);
        pos = cut + 1;
    }

    int cmp[3][3];
    for (size_t i = 0; i < 3; ++i) {
        Require(Compare(v[i], v[i]) == 0, "not reflexive", v[i], v[i]);
        if (v[i].size() > kRead)
            Require(Compare(v[i], v[i].substr(0, kRead)) == 0, "reads past its limit", v[i],
                    v[i].substr(0, kRead));
        for (size_t j = 0; j < 3; ++j)
            cmp[i][j] = Compare(v[i], v[j]);
    }
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            Require(cmp[i][j] == -cmp[j][i], "not antisymmetric", v[i], v[j]);

    const bool bNoTrailingDot = !EndsInDot(v[0]) && !EndsInDot(v[1]) && !EndsInDot(v[2]);
    for (size_t a = 0; a < 3; ++a)
        for (size_t b = 0; b < 3; ++b)
            for (size_t c = 0; c < 3; ++c) {
                if (a == b || b == c || a == c)
                    continue;
                Require(!(cmp[a][b] < 0 && cmp[b][c] < 0 && cmp[c][a] < 0), "goes round", v[a],
                        v[b], v[c]);
                if (bNoTrailingDot)
                    Require(!(cmp[a][b] <= 0 && cmp[b][c] <= 0) || cmp[a][c] <= 0, "not transitive",
                            v[a], v[b], v[c]);
            }
    return 0;
}
