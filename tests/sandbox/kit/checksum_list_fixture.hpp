// Checksum lists for tests inside the appliance sandbox, written the way the system's writer
// does but independently of the code under test: the CRC line comes from coreutils cksum, the
// spot sums from a window chosen and summed here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.hpp"
#include "sandbox_layout.hpp"
#include "testkit.hpp"

namespace sandbox {

inline const std::string kCoreutilsCksum = std::string(layout::kCoreutilsDir) + "/cksum";

// One data line, field by field, so cases can spoil exactly one of them.
struct ChecksumLine {
    std::string crc, size, path, offset, sum;
    std::string Text() const { return crc + " " + size + " " + path + " " + offset + " " + sum; }
};

// A directory (a fresh temporary one, or one the test names) with files and the lines that
// describe them.
class ChecksumListFixture {
  public:
    ChecksumListFixture() : tmp_(std::in_place), dir_(tmp_->path().string()), random_(20261212) {}
    explicit ChecksumListFixture(std::string dir) : dir_(std::move(dir)), random_(20261212) {}

    const std::string &dir() const { return dir_; }
    std::string file(const std::string &name) const { return dir_ + "/" + name; }
    std::vector<ChecksumLine> lines;

    // Writes a regular file and adds its line; returns the window start chosen for it.
    int AddFile(const std::string &name, const std::string &contents)
    {
        testkit::WriteFile(file(name), contents);
        lines.push_back(LineFor(name, contents));
        return windows_[name];
    }

    // The line of a regular file with these contents at `name` (written or not), without
    // adding it.
    ChecksumLine LineFor(const std::string &name, const std::string &contents)
    {
        const int size = static_cast<int>(contents.size());
        RunResult r = RunProgram({kCoreutilsCksum, "--", name}, {.cwd = dir_});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string first = r.out.substr(0, r.out.find('\n'));
        ChecksumLine line;
        line.crc = first.substr(0, first.find(' '));
        line.size = std::to_string(size);
        EXPECT_EQ(first, line.crc + " " + line.size + " " + name);
        line.path = name;
        int window = 0;
        if (size == 0) {
            line.offset = "7"; // any code will do
            line.sum = "2767";
        } else {
            const int width = std::min(size, 4);
            window = std::uniform_int_distribution<int>(0, size - width)(random_);
            int sum = 0;
            for (int i = window; i < window + width; ++i)
                sum += static_cast<unsigned char>(contents[i]);
            line.offset = std::to_string(window + size);
            line.sum = std::to_string(sum);
        }
        windows_[name] = window;
        return line;
    }

    void AddLink(const std::string &name, const std::string &target, int offsetCode)
    {
        ASSERT_EQ(symlink(target.c_str(), file(name).c_str()), 0);
        const int length = static_cast<int>(target.size());
        lines.push_back({"0", std::to_string(length), name, std::to_string(offsetCode),
                         std::to_string(offsetCode - length)});
    }

    void AddFifo(const std::string &name)
    {
        ASSERT_EQ(mkfifo(file(name).c_str(), 0600), 0);
        lines.push_back({"0", "0", name, "3", "1824"});
    }

    void AddDevice(const std::string &name, mode_t kind)
    {
        // Numbers of /dev/null and of a loop device; the nodes are never opened.
        dev_t dev = kind == S_IFCHR ? makedev(1, 3) : makedev(7, 0);
        ASSERT_EQ(mknod(file(name).c_str(), kind | 0600, dev), 0);
        lines.push_back({"0", "0", name, "0", kind == S_IFCHR ? "1814" : "2552"});
    }

    // Every kind a list can hold, regular files of the sizes where the window is moved.
    void AddEveryKind()
    {
        for (int size : {0, 1, 2, 3, 4, 10, 4096})
            AddFile("f" + std::to_string(size), RandomBytes(size));
        ASSERT_EQ(mkdir(file("sub").c_str(), 0755), 0);
        AddFile("sub/nested", RandomBytes(100));
        AddLink("link", "target", 20);
        AddFifo("fifo");
        AddDevice("chr", S_IFCHR);
        AddDevice("blk", S_IFBLK);
    }

    std::string RandomBytes(int size)
    {
        std::string s(static_cast<size_t>(size), '\0');
        for (char &c : s)
            c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random_));
        return s;
    }

    ChecksumLine &LineOf(const std::string &path)
    {
        for (ChecksumLine &l : lines)
            if (l.path == path)
                return l;
        ADD_FAILURE() << "no line for " << path;
        return lines.front();
    }
    int WindowOf(const std::string &path) { return windows_[path]; }

    // "# Qeltcksum <sizes> <offset codes> <sums>" over the lines, wrapping at 32 bits.
    std::string Trailer(const std::string &afterHash = " ") const
    {
        uint32_t sizes = 0, offsets = 0, sums = 0;
        for (const ChecksumLine &l : lines) {
            sizes += static_cast<uint32_t>(std::stol(l.size));
            offsets += static_cast<uint32_t>(std::stol(l.offset));
            sums += static_cast<uint32_t>(std::stol(l.sum));
        }
        return "#" + afterHash + "Qeltcksum " + std::to_string(static_cast<int32_t>(sizes)) + " " +
               std::to_string(static_cast<int32_t>(offsets)) + " " +
               std::to_string(static_cast<int32_t>(sums));
    }

    std::string Body(const std::string &eol = "\n") const
    {
        std::string body;
        for (const ChecksumLine &l : lines)
            body += l.Text() + eol;
        return body;
    }

    void WriteList(const std::string &text) const
    {
        testkit::WriteFile(file("checksum.qelt"), text);
    }

  private:
    std::optional<testkit::TempDir> tmp_;
    std::string dir_;
    std::mt19937 random_;
    std::map<std::string, int> windows_;
};

} // namespace sandbox
