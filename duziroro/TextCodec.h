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

// For the log: GBK to UTF-8, bytes that do not convert appended as \xNN.
void AppendGbkAsUtf8(std::string& strOut, const char* pszText, size_t uLength);
// For the log: UTF-16 to UTF-8; a lone U+DC80..U+DCFF (a stray byte kept by
// the raw encoding) as \xNN, other lone surrogates as "?".
void AppendWideAsUtf8(std::string& strOut, const QZWCHAR* pszText, size_t uLength);

}  // namespace qzcodec

#endif
