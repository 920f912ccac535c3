// Text conversion: GBK through the OS layer (iconv, or the code page 936
// tables of Windows), UTF-8 by hand.
#include <errno.h>
#include <string.h>

#include "QZPlatform.h"
#include "TextCodec.h"
#include "XOsText.h"

namespace
{
bool IsAscii(const char* pszText, size_t uLength)
{
    for (size_t i = 0; i < uLength; ++i)
        if ((unsigned char)pszText[i] >= 0x80)
            return false;
    return true;
}

bool IsGbkLead(unsigned char by) { return by >= 0x81 && by <= 0xFE; }
bool IsGbkTrail(unsigned char by) { return by >= 0x40 && by <= 0xFE && by != 0x7F; }

// Decodes one UTF-8 sequence. Returns its length when it is well-formed, or
// minus the length of its maximal ill-formed subpart (at least 1).
int DecodeUtf8(const unsigned char* pbyText, size_t uLength, uint32_t* puCodePoint)
{
    unsigned char byLead = pbyText[0];
    if (byLead < 0x80)
    {
        *puCodePoint = byLead;
        return 1;
    }
    int nNeed = 0;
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
        return -1;
    }
    for (int i = 1; i <= nNeed; ++i)
    {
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

void AppendWideUnit(XWString& strOut, uint32_t uCodePoint)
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

const char s_szHex[] = "0123456789ABCDEF";

void AppendHexByte(std::string& strOut, unsigned char by)
{
    char szEscape[4] = {'\\', 'x', s_szHex[by >> 4], s_szHex[by & 0x0F]};
    strOut.append(szEscape, 4);
}

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Converts the input with Convert (an OS layer conversion, which stops at
// the first position that does not convert). At such a position Stray
// appends a stand-in and answers how many input units it covers.
template <class TChar, class TConvert, class TStray>
void RunConverter(const TChar* pszText, size_t uLength, TConvert Convert, TStray Stray)
{
    while (uLength > 0)
    {
        size_t uDone = Convert(pszText, uLength);
        pszText += uDone;
        uLength -= uDone;
        if (uLength == 0)
            break;
        size_t uSkip = Stray(pszText, uLength);
        pszText += uSkip;
        uLength -= uSkip;
    }
}
}  // namespace

namespace qzcodec
{
void AppendUtf8(std::string& strOut, uint32_t uCodePoint)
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

void Utf8ToWide(XWString& strOut, const char* pszText, size_t uLength, bool bRaw)
{
    const unsigned char* pbyText = (const unsigned char*)pszText;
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
        int nRet = DecodeUtf8(pbyText + i, uLength - i, &uCode);
        if (nRet > 0)
        {
            AppendWideUnit(strOut, uCode);
            i += nRet;
        }
        else if (bRaw)
        {
            // Every stray byte on its own, so that it comes back unchanged.
            strOut.push_back((QZWCHAR)(0xDC00 | by));
            ++i;
        }
        else
        {
            strOut.push_back((QZWCHAR)0xFFFD);
            i += -nRet;
        }
    }
}

void WideToUtf8(std::string& strOut, const QZWCHAR* pszText, size_t uLength, bool bRaw)
{
    strOut.reserve(strOut.size() + uLength);
    size_t i = 0;
    while (i < uLength)
    {
        uint32_t u = pszText[i];
        if (u < 0x80)
        {
            strOut.push_back((char)u);
            ++i;
            continue;
        }
        if (IsHighSurrogate(u) && i + 1 < uLength && IsLowSurrogate(pszText[i + 1]))
        {
            AppendUtf8(strOut, 0x10000 + ((u - 0xD800) << 10) + (pszText[i + 1] - 0xDC00));
            i += 2;
            continue;
        }
        if (IsHighSurrogate(u) || IsLowSurrogate(u))
        {
            if (bRaw && u >= 0xDC80 && u <= 0xDCFF)
                strOut.push_back((char)(u & 0xFF));
            else
                strOut.push_back('?');
        }
        else
        {
            AppendUtf8(strOut, u);
        }
        ++i;
    }
}

void AppendWideAsUtf8(std::string& strOut, const QZWCHAR* pszText, size_t uLength)
{
    size_t i = 0;
    while (i < uLength)
    {
        uint32_t u = pszText[i];
        if (IsHighSurrogate(u) && i + 1 < uLength && IsLowSurrogate(pszText[i + 1]))
        {
            AppendUtf8(strOut, 0x10000 + ((u - 0xD800) << 10) + (pszText[i + 1] - 0xDC00));
            i += 2;
            continue;
        }
        if (u >= 0xDC80 && u <= 0xDCFF)
            AppendHexByte(strOut, (unsigned char)(u & 0xFF));
        else if (IsHighSurrogate(u) || IsLowSurrogate(u))
            strOut.push_back('?');
        else
            AppendUtf8(strOut, u);
        ++i;
    }
}

void GbkToWide(XWString& strOut, const char* pszText, size_t uLength)
{
    if (IsAscii(pszText, uLength))
    {
        strOut.append(pszText, pszText + uLength);
        return;
    }
    RunConverter(
        pszText, uLength,
        [&strOut](const char* pszIn, size_t uLeft) { return XOsGbkToWide(pszIn, uLeft, strOut); },
        [&strOut](const char* pbyIn, size_t uLeft) -> size_t {
            unsigned char by = (unsigned char)pbyIn[0];
            strOut.push_back(by < 0x80 ? by : '?');
            return (IsGbkLead(by) && uLeft > 1 && IsGbkTrail((unsigned char)pbyIn[1])) ? 2 : 1;
        });
}

void WideToGbk(std::string& strOut, const QZWCHAR* pszText, size_t uLength)
{
    bool bAscii = true;
    for (size_t i = 0; i < uLength && bAscii; ++i)
        bAscii = pszText[i] < 0x80;
    if (bAscii)
    {
        strOut.append(pszText, pszText + uLength);
        return;
    }
    // Lone surrogates become "?" before the converter sees them; what
    // remains fails only for characters that GBK lacks.
    XWString strClean(pszText, uLength);
    for (size_t i = 0; i < uLength; ++i)
    {
        uint32_t u = (uint16_t)strClean[i];
        if (IsHighSurrogate(u) && i + 1 < uLength && IsLowSurrogate((uint16_t)strClean[i + 1]))
        {
            ++i;
            continue;
        }
        if (IsHighSurrogate(u) || IsLowSurrogate(u))
            strClean[i] = '?';
    }
    RunConverter(
        strClean.data(), strClean.size(),
        [&strOut](const QZWCHAR* pszIn, size_t uLeft) { return XOsWideToGbk(pszIn, uLeft, strOut); },
        [&strOut](const QZWCHAR* pszIn, size_t uLeft) -> size_t {
            uint32_t u = (uint16_t)pszIn[0];
            strOut.push_back(u < 0x80 ? (char)u : '?');
            size_t uSkip = IsHighSurrogate(u) ? 2 : 1;
            return uSkip < uLeft ? uSkip : uLeft;
        });
}

void AppendGbkAsUtf8(std::string& strOut, const char* pszText, size_t uLength)
{
    if (IsAscii(pszText, uLength))
    {
        strOut.append(pszText, uLength);
        return;
    }
    RunConverter(
        pszText, uLength,
        [&strOut](const char* pszIn, size_t uLeft) {
            XWString strWide;
            size_t uDone = XOsGbkToWide(pszIn, uLeft, strWide);
            WideToUtf8(strOut, strWide.data(), strWide.size(), false);
            return uDone;
        },
        [&strOut](const char* pbyIn, size_t uLeft) -> size_t {
            unsigned char by = (unsigned char)pbyIn[0];
            if (by < 0x80)
            {
                strOut.push_back((char)by);
                return 1;
            }
            AppendHexByte(strOut, by);
            // A well-formed pair that GBK leaves unassigned is one stray
            // character: its trail byte must not pass for ASCII.
            if (IsGbkLead(by) && uLeft > 1 && IsGbkTrail((unsigned char)pbyIn[1]))
            {
                AppendHexByte(strOut, (unsigned char)pbyIn[1]);
                return 2;
            }
            return 1;
        });
}
}  // namespace qzcodec

namespace
{
template <class TChar>
TChar* CopyToHeap(const std::basic_string<TChar>& str)
{
    TChar* pszCopy = new TChar[str.size() + 1];
    if (!str.empty())
        memcpy(pszCopy, str.data(), str.size() * sizeof(TChar));
    pszCopy[str.size()] = 0;
    return pszCopy;
}

void ConvertToWide(XWString& strOut, const char* pszText, size_t uLength, XEncode eEncode)
{
    switch (eEncode)
    {
    case XENCODE_UTF8:
        qzcodec::Utf8ToWide(strOut, pszText, uLength, false);
        break;
    case XENCODE_UTF8_RAW:
        qzcodec::Utf8ToWide(strOut, pszText, uLength, true);
        break;
    case XENCODE_GBK:
    default:
        qzcodec::GbkToWide(strOut, pszText, uLength);
        break;
    }
}
}  // namespace

XT2W::XT2W(const char* pszText, XEncode eEncode) : XT2W(pszText, pszText ? strlen(pszText) : 0, eEncode)
{
}

XT2W::XT2W(const char* pszText, size_t uLength, XEncode eEncode)
{
    int nSavedErrno = errno;
    XWString strWide;
    if (pszText)
        ConvertToWide(strWide, pszText, uLength, eEncode);
    m_pszText = CopyToHeap(strWide);
    m_uLength = strWide.size();
    errno = nSavedErrno;
}

XT2W::~XT2W()
{
    delete[] m_pszText;
}

XW2T::XW2T(const QZWCHAR* pszText, XEncode eEncode)
{
    int nSavedErrno = errno;
    std::string strNarrow;
    if (pszText)
    {
        size_t uLength = QZWcsLen(pszText);
        switch (eEncode)
        {
        case XENCODE_UTF8:
            qzcodec::WideToUtf8(strNarrow, pszText, uLength, false);
            break;
        case XENCODE_UTF8_RAW:
            qzcodec::WideToUtf8(strNarrow, pszText, uLength, true);
            break;
        case XENCODE_GBK:
        default:
            qzcodec::WideToGbk(strNarrow, pszText, uLength);
            break;
        }
    }
    m_pszText = CopyToHeap(strNarrow);
    m_uLength = strNarrow.size();
    errno = nSavedErrno;
}

XW2T::~XW2T()
{
    delete[] m_pszText;
}
