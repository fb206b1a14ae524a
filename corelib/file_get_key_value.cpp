#include <climits>
#include <cstring>
#include <string>

#include "key_value_text.hpp"
#include "kit.hpp"
#include "kit_regular_file.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szValue,
                                    int cbValue, int flags)
{
    if (!szFile || !szKey || flags < 0 || (!szValue && cbValue != 0)) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        // Only a regular file: a directory would read as an empty file, a FIFO would block
        // the reader and a device such as /dev/zero feed it without end.
        kit::UniqueFd fd(kit::OpenRegularFile(szFile));
        kit::UniqueFile file(fd ? fdopen(fd.get(), "r") : nullptr);
        if (!file) {
            QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
            return -1;
        }
        fd.release();
        const bool last = (flags & QLIB_FILE_KEY_LAST) != 0;
        bool present = false;
        std::string value; // the deciding line's trimmed value; copied out only at the end
        qlibc::kv::LineReader reader(file.get());
        qlibc::kv::Entry entry;
        while (reader.next() >= 0) {
            if (!qlibc::kv::EntryHasKey(reader.line(), szKey, entry))
                continue;
            // In last-match mode the last matching line decides, so one without a value
            // makes the key absent again.
            present = entry.hasValue;
            if (present)
                value.assign(qlibc::kv::Trim(entry.value));
            if (!last)
                break;
        }
        if (reader.error() == ENOMEM) {
            QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (reader.error() != 0) {
            // A shortened read must not answer "absent" or an earlier duplicate's value.
            QLIB_RECORD(QLIB_ERR_READ_FAILED);
            return -1;
        }
        if (present && value.size() >= static_cast<size_t>(INT_MAX)) {
            QLIB_RECORD(QLIB_ERR_VALUE_TOO_LONG);
            return -1;
        }
        const int result = present ? static_cast<int>(value.size()) + 1 : 0;
        if (szValue && result > cbValue) {
            QLIB_RECORD(QLIB_ERR_VALUE_TOO_LONG);
            return -1;
        }
        if (result == 0) {
            QLIB_RECORD(QLIB_ERR_KEY_NOT_FOUND);
            return 0;
        }
        if (szValue)
            std::memcpy(szValue, value.c_str(), static_cast<size_t>(result));
        return result;
    } catch (const std::bad_alloc &) {
        QLIB_RECORD(QLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
}
