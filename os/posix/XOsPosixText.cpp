/*
 * Measures a zero-terminated wide name and has XWideToUtf8 fill the returned string.
 */
#include "XOsPosixText.h"

#include "XUtf.h"
#include "XWideString.h"

std::string XOsWideToUtf8(const QZWCHAR* pszText)
{
    std::string strOut;
    if (pszText)
        XWideToUtf8(strOut, pszText, QZWcsLen(pszText), 1, XUTF_REPLACEMENT);
    return strOut;
}
