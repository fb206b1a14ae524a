// Helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on scope exit.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Whole contents of a file; throws when it cannot be read.
std::string ReadFile(const std::string &path);
// Writes contents to a file, replacing it; throws on failure.
void WriteFile(const std::string &path, const std::string &contents);
// n bytes that look random and are the same for the same seed.
std::string SeededBytes(size_t n, unsigned seed);

} // namespace testkit
