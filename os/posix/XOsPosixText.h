// Wide (UTF-16) names to the UTF-8 the POSIX file system and terminals take.
// Private to the POSIX backend.
#ifndef XOS_POSIX_TEXT_H
#define XOS_POSIX_TEXT_H

#include <string>

#include "QZTypes.h"

// Converts zero-terminated UTF-16 to UTF-8. A lone surrogate
// U+DC80..U+DCFF turns back into the single byte 0x80..0xFF it stands for,
// so that names read as raw bytes round-trip; any other lone surrogate
// becomes U+FFFD. A null pointer gives an empty string.
std::string XOsWideToUtf8(const QZWCHAR* pszText);

#endif
