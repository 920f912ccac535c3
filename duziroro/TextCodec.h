// Conversions shared by the converter classes and the log formatter.
#ifndef QZ_TEXTCODEC_H
#define QZ_TEXTCODEC_H

#include <string>

#include "QZTypes.h"

namespace qzcodec
{
// Narrow GBK text to UTF-16; what does not map becomes "?".
void GbkToWide(XWString& strOut, const char* pszText, size_t uLength);
// UTF-16 to GBK; what does not map (lone surrogates included) becomes "?".
void WideToGbk(std::string& strOut, const QZWCHAR* pszText, size_t uLength);

// UTF-8 to UTF-16. bRaw: each byte outside a valid sequence becomes
// U+DC80..U+DCFF; otherwise each ill-formed subpart becomes U+FFFD.
void Utf8ToWide(XWString& strOut, const char* pszText, size_t uLength, bool bRaw);
// UTF-16 to UTF-8. bRaw: a lone U+DC80..U+DCFF turns back into its byte.
// Other lone surrogates become "?".
void WideToUtf8(std::string& strOut, const QZWCHAR* pszText, size_t uLength, bool bRaw);

// For the log: GBK to UTF-8, bytes that do not convert appended as \xNN.
void AppendGbkAsUtf8(std::string& strOut, const char* pszText, size_t uLength);
// For the log: UTF-16 to UTF-8; a lone U+DC80..U+DCFF (a stray byte kept by
// the raw encoding) as \xNN, other lone surrogates as "?".
void AppendWideAsUtf8(std::string& strOut, const QZWCHAR* pszText, size_t uLength);

// Appends one code point as UTF-8.
void AppendUtf8(std::string& strOut, uint32_t uCodePoint);
}  // namespace qzcodec

#endif
