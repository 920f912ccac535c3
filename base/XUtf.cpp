/*
 * Converts text by passing one code point at a time from a decoder to an appender. Both whole-text
 * loops advance by what the decoder reports, and a decoder consumes at least one byte or unit per
 * call, so they end on malformed input too. Failure is carried in the sign of XUtf8Decode's
 * result, while UTF-16 decoding has no failure and hands lone surrogates on for XWideToUtf8 to
 * sort out. Output is appended, so what the target string already holds stays.
 */
#include "XUtf.h"

int XUtf8Decode(const unsigned char* pbyText, size_t uLength, uint32_t* puCodePoint)
{
    unsigned char byLead = pbyText[0];
    if (byLead < 0x80)
    {
        *puCodePoint = byLead;
        return 1;
    }
    int nNeed = 0;
    // These bounds apply to the second byte only, where E0, ED, F0 and F4 narrow them; later bytes
    // may be anything from 80 to BF.
    unsigned char byLow = 0x80, byHigh = 0xBF;
    uint32_t uCode = 0;
    if (byLead >= 0xC2 && byLead <= 0xDF)
    {
        nNeed = 1;
        uCode = byLead & 0x1F;
    }
    else if (byLead >= 0xE0 && byLead <= 0xEF)
    {
        nNeed = 2;
        uCode = byLead & 0x0F;
        if (byLead == 0xE0)
            byLow = 0xA0;  // overlong
        else if (byLead == 0xED)
            byHigh = 0x9F;  // encoded surrogates
    }
    else if (byLead >= 0xF0 && byLead <= 0xF4)
    {
        nNeed = 3;
        uCode = byLead & 0x07;
        if (byLead == 0xF0)
            byLow = 0x90;  // overlong
        else if (byLead == 0xF4)
            byHigh = 0x8F;  // above U+10FFFF
    }
    else
    {
        // Reached by 80..BF, which cannot lead, by C0 and C1, which could only start overlong
        // forms, and by F5..FF.
        return -1;
    }
    for (int i = 1; i <= nNeed; ++i)
    {
        // The i bytes before this one were acceptable, so they form the ill-formed part. E2 82 41
        // fails at i = 2 and returns -2, leaving 41 to be decoded as a letter.
        if ((size_t)i >= uLength)
            return -i;
        unsigned char by = pbyText[i];
        unsigned char byMin = (i == 1) ? byLow : 0x80;
        unsigned char byMax = (i == 1) ? byHigh : 0xBF;
        if (by < byMin || by > byMax)
            return -i;
        uCode = (uCode << 6) | (by & 0x3F);
    }
    *puCodePoint = uCode;
    return nNeed + 1;
}

size_t XUtf16Decode(const QZWCHAR* pszText, size_t uLength, uint32_t* puCodePoint)
{
    uint32_t u = (uint16_t)pszText[0];
    // The length test must come before pszText[1] is read. D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600.
    if (XUtfIsHighSurrogate(u) && uLength > 1 && XUtfIsLowSurrogate((uint16_t)pszText[1]))
    {
        *puCodePoint = 0x10000 + ((u - 0xD800) << 10) + ((uint16_t)pszText[1] - 0xDC00);
        return 2;
    }
    *puCodePoint = u;
    return 1;
}

// Expects at most 0x10FFFF. A surrogate would be written as three bytes that XUtf8Decode rejects.
void XUtf8Append(std::string& strOut, uint32_t uCodePoint)
{
    char szBytes[4];
    if (uCodePoint < 0x80)
    {
        strOut.push_back((char)uCodePoint);
        return;
    }
    if (uCodePoint < 0x800)
    {
        szBytes[0] = (char)(0xC0 | (uCodePoint >> 6));
        szBytes[1] = (char)(0x80 | (uCodePoint & 0x3F));
        strOut.append(szBytes, 2);
        return;
    }
    if (uCodePoint < 0x10000)
    {
        szBytes[0] = (char)(0xE0 | (uCodePoint >> 12));
        szBytes[1] = (char)(0x80 | ((uCodePoint >> 6) & 0x3F));
        szBytes[2] = (char)(0x80 | (uCodePoint & 0x3F));
        strOut.append(szBytes, 3);
        return;
    }
    szBytes[0] = (char)(0xF0 | (uCodePoint >> 18));
    szBytes[1] = (char)(0x80 | ((uCodePoint >> 12) & 0x3F));
    szBytes[2] = (char)(0x80 | ((uCodePoint >> 6) & 0x3F));
    szBytes[3] = (char)(0x80 | (uCodePoint & 0x3F));
    strOut.append(szBytes, 4);
}

void XUtf16Append(XWString& strOut, uint32_t uCodePoint)
{
    if (uCodePoint >= 0x10000)
    {
        uCodePoint -= 0x10000;
        strOut.push_back((QZWCHAR)(0xD800 + (uCodePoint >> 10)));
        strOut.push_back((QZWCHAR)(0xDC00 + (uCodePoint & 0x3FF)));
    }
    else
    {
        strOut.push_back((QZWCHAR)uCodePoint);
    }
}

void XUtf8ToWide(XWString& strOut, const char* pszText, size_t uLength, int bRaw)
{
    const unsigned char* pbyText = (const unsigned char*)pszText;
    // Enough for the whole result, as no sequence yields more units than it has bytes.
    strOut.reserve(strOut.size() + uLength);
    size_t i = 0;
    while (i < uLength)
    {
        unsigned char by = pbyText[i];
        if (by < 0x80)
        {
            strOut.push_back(by);
            ++i;
            continue;
        }
        uint32_t uCode = 0;
        int nRet = XUtf8Decode(pbyText + i, uLength - i, &uCode);
        if (nRet > 0)
        {
            XUtf16Append(strOut, uCode);
            i += nRet;
        }
        else if (bRaw)
        {
            // Every stray byte on its own, so that it comes back unchanged.
            strOut.push_back((QZWCHAR)(0xDC00 | by));
            // Steps one byte even when nRet is -2 or -3; the remaining bytes then fail as leads
            // and are kept one by one.
            ++i;
        }
        else
        {
            strOut.push_back((QZWCHAR)XUTF_REPLACEMENT);
            i += -nRet;
        }
    }
}

void XWideToUtf8(std::string& strOut, const QZWCHAR* pszText, size_t uLength, int bRaw, uint32_t cLoneSurrogate)
{
    strOut.reserve(strOut.size() + uLength);
    size_t i = 0;
    while (i < uLength)
    {
        uint32_t uCode;
        // Pairs are joined before the raw test, so a low half within DC80..DCFF is not taken for a
        // stray byte.
        i += XUtf16Decode(pszText + i, uLength - i, &uCode);
        if (bRaw && XUtfIsRawByte(uCode))
            strOut.push_back((char)(uCode & 0xFF));
        else if (XUtfIsHighSurrogate(uCode) || XUtfIsLowSurrogate(uCode))
            XUtf8Append(strOut, cLoneSurrogate);
        else
            XUtf8Append(strOut, uCode);
    }
}
