/*
 * Test file helpers: TempDir makes a unique directory from a mkdtemp template and removes it
 * recursively on destruction, ReadFile and WriteFile move whole files as bytes, and SeededBytes
 * gives repeatable pseudo-random data.
 */
#include "testkit.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace testkit {

TempDir::TempDir()
{
    // An empty TMPDIR counts as unset.
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/updater-test.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    // Tested after close, so a failed final flush is reported too.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string SeededBytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // The seed is scrambled first so nearby seeds start far apart; each byte takes the top 8 bits
    // of a linear congruential step, which vary more than the low bits.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

} // namespace testkit
