// Conversion steps shared by the UTF-8 upper-casing and the comparison.
#pragma once

#include "kit.hpp"

namespace qlibc::unicode {

// UTF-8 szSrc converted to UTF-16 and upper-cased into *pUpper (malloc'd). The length in units;
// -1 with *pCode the code for the caller to record, or 0 when the upper-casing recorded it.
int UpperUTF16FromUTF8(const char *szSrc, kit::MallocPtr<char16_t> *pUpper, int *pCode);

} // namespace qlibc::unicode
