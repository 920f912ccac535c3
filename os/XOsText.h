// Code page 936 (GBK) of the OS layer: iconv on POSIX, the system's code
// page tables (MultiByteToWideChar, WideCharToMultiByte) on Windows. Both
// map the user-defined area (AAA1-AFFE, F8A1-FEFE, A140-A7A0) and the pairs
// that GBK leaves unassigned onto the private-use characters U+E000..U+E864
// as Windows does.
#ifndef XOSTEXT_H
#define XOSTEXT_H

#include <stddef.h>

#include <string>

#include "QZTypes.h"

// Each call converts from the start of the text up to its end, or up to the
// first position that does not convert (an invalid or incomplete sequence,
// a character that GBK lacks), appends what it converted and returns the
// number of input units it took. The caller deals with the position that
// stopped it and calls again behind it.
size_t XOsGbkToWide(const char* pszText, size_t uLength, XWString& strOut);
size_t XOsWideToGbk(const QZWCHAR* pszText, size_t uLength, std::string& strOut);

#endif
