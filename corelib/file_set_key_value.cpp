#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "key_value_text.hpp"
#include "kit.hpp"

namespace {

constexpr const char *kDefaultFormat = "%s=%s\n";
constexpr size_t kTemplateSize = 4096; // the temporary file's name, "<file>.XXXXXX", must fit

constexpr int kCreatedMeanwhile = -2;

// Only a missing file is written directly: it has no other entries to lose. O_EXCL, because a
// dangling link (planted in /tmp, say) also reads as missing and "w" would create its target;
// kCreatedMeanwhile when the name exists after all.
int CreateWithEntry(const char *szFile, const char *szKey, const char *szValue, const char *fmt)
{
    kit::UniqueFd fd(open(szFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno == EEXIST)
        return kCreatedMeanwhile;
    kit::UniqueFile out(fd ? fdopen(fd.get(), "w") : nullptr);
    if (!out) {
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return -1;
    }
    fd.release(); // the stream closes the descriptor now
    if (fprintf(out.get(), fmt, szKey, szValue) < 0 || fflush(out.get()) != 0 ||
        fsync(fileno(out.get())) != 0 || out.close() != 0) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

// Writes the old file with the key's entry replaced (or appended) to a temporary file beside
// it and renames that over it, so a failure at any step leaves the old file as it was.
int Rewrite(FILE *in, const char *szFile, const char *szKey, const char *szValue, const char *fmt)
{
    struct stat st;
    if (fstat(fileno(in), &st) != 0) {
        QLIB_RECORD(QLIB_ERR_STAT_FAILED);
        return -1;
    }
    if (S_ISDIR(st.st_mode) || std::strlen(szFile) + sizeof ".XXXXXX" > kTemplateSize) {
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return -1;
    }
    kit::TempFile tmp(szFile);
    if (!tmp) {
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return -1;
    }
    kit::UniqueFile out(fdopen(tmp.fd(), "w"));
    if (!out) {
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return -1;
    }
    tmp.owner().release(); // the stream closes the descriptor now

    bool replaced = false;
    char lastByte = '\n'; // an empty file needs no line end before the new entry
    qlibc::kv::LineReader reader(in);
    qlibc::kv::Entry entry;
    ssize_t n;
    while ((n = reader.next()) >= 0) {
        char *line = reader.line();
        lastByte = line[n - 1];
        if (!qlibc::kv::EntryHasKey(line, szKey, entry)) {
            if (fwrite(line, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
                QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
                return -1;
            }
            continue;
        }
        if (replaced)
            continue; // the file keeps one entry for the key
        replaced = true;
        // The key is written back as the line had it, up to the "=" that ends it, so blanks and
        // quotes stay; a line without "=" loses only its line end.
        size_t keyLen = static_cast<size_t>(entry.keyEnd - line);
        if (*entry.keyEnd != '=')
            while (keyLen > 0 && (line[keyLen - 1] == '\n' || line[keyLen - 1] == '\r'))
                --keyLen;
        line[keyLen] = '\0';
        if (fprintf(out.get(), fmt, line, szValue) < 0) {
            QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (reader.error() == ENOMEM) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (reader.error() != 0) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    if (!replaced && ((lastByte != '\n' && fputc('\n', out.get()) == EOF) ||
                      fprintf(out.get(), fmt, szKey, szValue) < 0)) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    // The data must be on disk before the rename makes it the file; owner before mode, since
    // a change of owner may clear the set-user-ID and set-group-ID bits.
    const int fd = fileno(out.get());
    if (fflush(out.get()) != 0 || fsync(fd) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 ||
        fchmod(fd, st.st_mode & 07777) != 0) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    if (out.close() != 0) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    if (tmp.commit() != 0) {
        QLIB_RECORD(QLIB_ERR_RENAME_FAILED);
        return -1;
    }
    return 1;
}

// fopen(path, "re"), but a FIFO put in the file's place is not waited on for a writer: it
// then reads as empty and the rewrite replaces it with a regular file.
FILE *OpenOld(const char *szFile)
{
    kit::UniqueFd fd(open(szFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return nullptr;
    FILE *fp = fdopen(fd.get(), "r");
    if (fp)
        fd.release();
    return fp;
}

} // namespace

extern "C" int QLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue,
                                    const char *szFormat)
{
    // An empty key would match every blank line.
    if (!szFile || !szKey || !*szKey || !szValue) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    const char *fmt = szFormat ? szFormat : kDefaultFormat;
    try {
        kit::UniqueFile in(OpenOld(szFile));
        if (!in && errno == ENOENT) {
            const int r = CreateWithEntry(szFile, szKey, szValue, fmt);
            if (r != kCreatedMeanwhile)
                return r;
            // Another writer made the file first: rewrite it like any readable file. A
            // dangling link still reads as missing and is refused below.
            in.reset(OpenOld(szFile));
        }
        if (!in) {
            // An existing file that cannot be read now (no permission, no descriptors, I/O
            // error) still holds other entries: emptying it would lose them.
            QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
            return -1;
        }
        return Rewrite(in.get(), szFile, szKey, szValue, fmt);
    } catch (const std::bad_alloc &) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
}
