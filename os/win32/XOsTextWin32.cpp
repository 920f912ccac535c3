// Code page 936 through the system's tables.
#include <windows.h>

#include "XOsText.h"

static const UINT kGbk = 936;

// Bytes of the character that starts at pbyText: 2 for a lead byte with a
// byte behind it, else 1; 0 for a lead byte that ends the text.
static size_t GbkCharLength(const unsigned char* pbyText, size_t uLength)
{
    if (!IsDBCSLeadByteEx(kGbk, pbyText[0]))
        return 1;
    return uLength >= 2 ? 2 : 0;
}

// Converts the whole run, or nothing when any of it does not convert.
static int GbkRunToWide(const char* pszText, size_t uLength, XWString& strOut)
{
    int nLength = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, pszText, (int)uLength, nullptr, 0);
    if (nLength <= 0)
        return 0;
    size_t uOld = strOut.size();
    strOut.resize(uOld + (size_t)nLength);
    MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, pszText, (int)uLength, &strOut[uOld], nLength);
    return 1;
}

size_t XOsGbkToWide(const char* pszText, size_t uLength, XWString& strOut)
{
    if (uLength == 0)
        return 0;
    if (uLength < 0x10000000u && GbkRunToWide(pszText, uLength, strOut))
        return uLength;
    // Something in it does not convert: one character at a time up to it.
    const unsigned char* pbyText = (const unsigned char*)pszText;
    size_t uPos = 0;
    while (uPos < uLength)
    {
        size_t uChar = GbkCharLength(pbyText + uPos, uLength - uPos);
        if (uChar == 0 || !GbkRunToWide(pszText + uPos, uChar, strOut))
            break;
        uPos += uChar;
    }
    return uPos;
}

// Converts the whole run, or nothing when any of it has no GBK form. No
// best-fit stand-ins: a character that GBK lacks does not convert.
static int WideRunToGbk(const QZWCHAR* pszText, size_t uLength, std::string& strOut)
{
    BOOL bUsedDefault = FALSE;
    int nLength = WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, pszText, (int)uLength, nullptr, 0, nullptr,
                                      &bUsedDefault);
    if (nLength <= 0 || bUsedDefault)
        return 0;
    size_t uOld = strOut.size();
    strOut.resize(uOld + (size_t)nLength);
    WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, pszText, (int)uLength, &strOut[uOld], nLength, nullptr,
                        nullptr);
    return 1;
}

size_t XOsWideToGbk(const QZWCHAR* pszText, size_t uLength, std::string& strOut)
{
    if (uLength == 0)
        return 0;
    if (uLength < 0x10000000u && WideRunToGbk(pszText, uLength, strOut))
        return uLength;
    size_t uPos = 0;
    while (uPos < uLength)
    {
        uint16_t u = (uint16_t)pszText[uPos];
        size_t uChar = (u >= 0xD800 && u <= 0xDBFF && uPos + 1 < uLength) ? 2 : 1;
        if (!WideRunToGbk(pszText + uPos, uChar, strOut))
            break;
        uPos += uChar;
    }
    return uPos;
}
