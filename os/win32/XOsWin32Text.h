// UTF-16 to UTF-8 for the diagnostics of the Windows backend. Private to
// the backend.
#ifndef XOS_WIN32_TEXT_H
#define XOS_WIN32_TEXT_H

#include <string>

#include "QZTypes.h"

// A lone surrogate becomes U+FFFD; a null pointer gives an empty string.
std::string XOsWideToUtf8(const QZWCHAR* pszText);

#endif
