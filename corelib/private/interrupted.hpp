// The retry rule of the library's read, write and line-input wrappers.
#pragma once

#include <cerrno>

namespace qlibc {

// Makes the call at most three times while it fails with EINTR, with errno cleared before each
// try so that a failure is judged by the call's own errno. The last call's result.
template <typename Call, typename Failed> auto RetryInterrupted(Call call, Failed failed)
{
    errno = 0;
    auto result = call();
    for (int i = 1; i < 3 && failed(result) && errno == EINTR; ++i) {
        errno = 0;
        result = call();
    }
    return result;
}

} // namespace qlibc
