#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "key_value_text.hpp"
#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "qlibc_internal.hpp"

namespace {

constexpr const char *kDefaultFormat = "%s=%s\n";
constexpr size_t kTemplateSize = 4096; // the temporary file's name, "<file>.XXXXXX", must fit

constexpr int kCreatedMeanwhile = -2;

int WriteEntry(kit::UniqueFd fd, const char *szKey, const char *szValue, const char *fmt)
{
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

// Only a missing file is written directly: it has no other entries to lose. O_EXCL, because a
// dangling link (planted in /tmp, say) also reads as missing and "w" would create its target;
// kCreatedMeanwhile when the name exists after all.
int CreateWithEntry(const char *szFile, const char *szKey, const char *szValue, const char *fmt)
{
    kit::UniqueFd fd(kit::OpenNew(szFile, O_WRONLY | O_CLOEXEC, 0666));
    if (!fd && errno == EEXIST)
        return kCreatedMeanwhile;
    return WriteEntry(std::move(fd), szKey, szValue, fmt);
}

// What holds the name has no entries of ours to keep: something planted in /tmp, or a FIFO or
// device (/dev/zero behind a link) that would never give a line or never end. It is removed
// and a new file made with the one entry; a directory stays and fails.
int ReplaceWithEntry(const char *szFile, const char *szKey, const char *szValue, const char *fmt)
{
    return WriteEntry(kit::UniqueFd(kit::OpenFixedName(szFile, O_WRONLY | O_CREAT | O_EXCL, 0666)),
                      szKey, szValue, fmt);
}

// Writes the old file with the key's entry replaced (or appended) to a temporary file beside
// it and renames that over it, so a failure at any step leaves the old file as it was. `st` is
// the old file's status.
int Rewrite(FILE *in, const struct stat &st, const char *szFile, const char *szKey,
            const char *szValue, const char *fmt)
{
    if (std::strlen(szFile) + sizeof ".XXXXXX" > kTemplateSize) {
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

// The old file opened to be read. In /tmp and the like by the rule for fixed names: no link
// followed, and only a regular file of our own (EPERM for anything else). Elsewhere links are
// followed, since configuration under /etc may be one. Never waits on a FIFO for a writer.
int OpenOld(const char *szFile)
{
    return kit::OpenFixedName(szFile, O_RDONLY | O_NONBLOCK);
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
        kit::UniqueFd fd(OpenOld(szFile));
        if (!fd && errno == ENOENT) {
            const int r = CreateWithEntry(szFile, szKey, szValue, fmt);
            if (r != kCreatedMeanwhile)
                return r;
            // Another writer made the file first: rewrite it like any readable file. A
            // dangling link still reads as missing and is refused below.
            fd.reset(OpenOld(szFile));
        }
        // Planted by someone else in /tmp and the like: its lines, owner and mode are not
        // ours to keep.
        if (!fd && errno == EPERM && kit::InSharedDir(szFile))
            return ReplaceWithEntry(szFile, szKey, szValue, fmt);
        if (!fd) {
            // An existing file that cannot be read now (no permission, no descriptors, I/O
            // error) still holds other entries: emptying it would lose them.
            QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
            return -1;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0) {
            QLIB_RECORD(QLIB_ERR_STAT_FAILED);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            fd.reset();
            return ReplaceWithEntry(szFile, szKey, szValue, fmt);
        }
        kit::UniqueFile in(fdopen(fd.get(), "r"));
        if (!in) {
            QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
            return -1;
        }
        fd.release(); // the stream closes the descriptor now
        return Rewrite(in.get(), st, szFile, szKey, szValue, fmt);
    } catch (const std::bad_alloc &) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
}
