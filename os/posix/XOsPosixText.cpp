#include "XOsPosixText.h"

static void AppendCodePoint(std::string& strOut, uint32_t uCode)
{
    if (uCode < 0x80)
    {
        strOut += (char)uCode;
    }
    else if (uCode < 0x800)
    {
        strOut += (char)(0xC0 | (uCode >> 6));
        strOut += (char)(0x80 | (uCode & 0x3F));
    }
    else if (uCode < 0x10000)
    {
        strOut += (char)(0xE0 | (uCode >> 12));
        strOut += (char)(0x80 | ((uCode >> 6) & 0x3F));
        strOut += (char)(0x80 | (uCode & 0x3F));
    }
    else
    {
        strOut += (char)(0xF0 | (uCode >> 18));
        strOut += (char)(0x80 | ((uCode >> 12) & 0x3F));
        strOut += (char)(0x80 | ((uCode >> 6) & 0x3F));
        strOut += (char)(0x80 | (uCode & 0x3F));
    }
}

std::string XOsWideToUtf8(const QZWCHAR* pszText)
{
    std::string strOut;
    if (!pszText)
        return strOut;

    for (size_t i = 0; pszText[i]; ++i)
    {
        uint32_t uUnit = (uint16_t)pszText[i];
        if (uUnit >= 0xD800 && uUnit <= 0xDBFF)
        {
            uint32_t uNext = (uint16_t)pszText[i + 1];
            if (uNext >= 0xDC00 && uNext <= 0xDFFF)
            {
                AppendCodePoint(strOut, 0x10000 + ((uUnit - 0xD800) << 10) + (uNext - 0xDC00));
                ++i;
                continue;
            }
            AppendCodePoint(strOut, 0xFFFD);
            continue;
        }
        if (uUnit >= 0xDC80 && uUnit <= 0xDCFF)
        {
            strOut += (char)(uUnit - 0xDC00);
            continue;
        }
        if (uUnit >= 0xDC00 && uUnit <= 0xDFFF)
        {
            AppendCodePoint(strOut, 0xFFFD);
            continue;
        }
        AppendCodePoint(strOut, uUnit);
    }
    return strOut;
}
