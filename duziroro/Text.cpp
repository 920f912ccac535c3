// Text conversion: GBK through the OS layer (iconv, or the code page 936
// tables of Windows), UTF-8 through the one codec of base/.
#include <string.h>

#include "QZPlatform.h"
#include "TextCodec.h"
#include "XOsErrno.h"
#include "XOsText.h"
#include "XUtf.h"
#include "XWideString.h"

namespace
{
// Callers use this to bypass the converter, since bytes below 0x80 mean the same in GBK and UTF-8
// and widen one to one. Empty input counts as ASCII, so nothing is appended and the converter is
// not called.
bool IsAscii(const char* pszText, size_t uLength)
{
    for (size_t i = 0; i < uLength; ++i)
        if ((unsigned char)pszText[i] >= 0x80)
            return false;
    return true;
}

bool IsGbkLead(unsigned char by) { return by >= 0x81 && by <= 0xFE; }
// Trail bytes from 0x40 to 0x7E overlap ASCII, so only the lead byte before them tells them apart:
// in 0x81 0x41 the second byte is half of a pair, not the letter A.
bool IsGbkTrail(unsigned char by) { return by >= 0x40 && by <= 0xFE && by != 0x7F; }

const char s_szHex[] = "0123456789ABCDEF";

void AppendHexByte(std::string& strOut, unsigned char by)
{
    // There is no terminator in the array, hence the explicit length in the append. Byte 0x9F
    // gives the four characters \x9F.
    char szEscape[4] = {'\\', 'x', s_szHex[by >> 4], s_szHex[by & 0x0F]};
    strOut.append(szEscape, 4);
}

// Converts the input with Convert (an OS layer conversion, which stops at
// the first position that does not convert). At such a position Stray
// appends a stand-in and answers how many input units it covers.
template <class TChar, class TConvert, class TStray>
void RunConverter(const TChar* pszText, size_t uLength, TConvert Convert, TStray Stray)
{
    // Progress rests on Stray: it must answer at least 1, or the loop never ends, and at most
    // uLength, or the unsigned subtraction wraps. It is called only with input left, so it may
    // read the first unit unchecked.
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
void AppendWideAsUtf8(std::string& strOut, const QZWCHAR* pszText, size_t uLength)
{
    size_t i = 0;
    while (i < uLength)
    {
        uint32_t uCode;
        i += XUtf16Decode(pszText + i, uLength - i, &uCode);
        // This test must come before the surrogate test, because U+DC80..U+DCFF are low surrogates
        // too and would otherwise end as "?". U+DC9F keeps its low byte and is written as \x9F.
        if (XUtfIsRawByte(uCode))
            AppendHexByte(strOut, (unsigned char)(uCode & 0xFF));
        else if (XUtfIsHighSurrogate(uCode) || XUtfIsLowSurrogate(uCode))
            strOut.push_back('?');
        else
            XUtf8Append(strOut, uCode);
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
            // A well-formed pair is skipped whole and leaves one "?". Otherwise only one byte
            // goes, so that what follows a broken lead survives: 0x81 0x20 gives "?" and then the
            // space. The uLeft test guards a lead byte at the very end.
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
        // Narrowing unit by unit loses nothing here, as every unit is below 0x80.
        strOut.append(pszText, pszText + uLength);
        return;
    }
    // Lone surrogates become "?" before the converter sees them; what
    // remains fails only for characters that GBK lacks.
    XWString strClean(pszText, uLength);
    for (size_t i = 0; i < uLength; ++i)
    {
        uint32_t u = (uint16_t)strClean[i];
        if (XUtfIsHighSurrogate(u) && i + 1 < uLength && XUtfIsLowSurrogate((uint16_t)strClean[i + 1]))
        {
            // Steps over the low half together with the loop's own increment; judged by itself, it
            // would look lone and be replaced.
            ++i;
            continue;
        }
        if (XUtfIsHighSurrogate(u) || XUtfIsLowSurrogate(u))
            strClean[i] = '?';
    }
    RunConverter(
        strClean.data(), strClean.size(),
        [&strOut](const QZWCHAR* pszIn, size_t uLeft) { return XOsWideToGbk(pszIn, uLeft, strOut); },
        [&strOut](const QZWCHAR* pszIn, size_t uLeft) -> size_t {
            uint32_t u = (uint16_t)pszIn[0];
            strOut.push_back(u < 0x80 ? (char)u : '?');
            // Any high surrogate still present starts a proper pair, so both units go and one
            // character yields one "?".
            size_t uSkip = XUtfIsHighSurrogate(u) ? 2 : 1;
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
            XWideToUtf8(strOut, strWide.data(), strWide.size(), 0);
            // The answer counts GBK bytes consumed, not the wide units produced, because
            // RunConverter advances the narrow input by it.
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
    // Allocates even for an empty string, so the converter classes always hold a terminated text
    // that their destructors free with delete[].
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
        XUtf8ToWide(strOut, pszText, uLength, 0);
        break;
    case XENCODE_UTF8_RAW:
        XUtf8ToWide(strOut, pszText, uLength, 1);
        break;
    case XENCODE_GBK:
    // An encoding value not listed above is treated as GBK, as it is in XW2T.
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
    // Declared first, so it is destroyed last, after the conversion and the release of the
    // temporary string.
    XOsErrnoKeeper Errno;
    XWString strWide;
    // A null text gives an empty string whatever uLength says. Zero bytes within uLength do not
    // end the input, so m_uLength can exceed what a search for the terminator finds.
    if (pszText)
        ConvertToWide(strWide, pszText, uLength, eEncode);
    m_pszText = CopyToHeap(strWide);
    m_uLength = strWide.size();
}

XT2W::~XT2W()
{
    delete[] m_pszText;
}

XW2T::XW2T(const QZWCHAR* pszText, XEncode eEncode)
{
    XOsErrnoKeeper Errno;
    std::string strNarrow;
    if (pszText)
    {
        size_t uLength = QZWcsLen(pszText);
        switch (eEncode)
        {
        case XENCODE_UTF8:
            XWideToUtf8(strNarrow, pszText, uLength, 0);
            break;
        case XENCODE_UTF8_RAW:
            XWideToUtf8(strNarrow, pszText, uLength, 1);
            break;
        case XENCODE_GBK:
        default:
            qzcodec::WideToGbk(strNarrow, pszText, uLength);
            break;
        }
    }
    m_pszText = CopyToHeap(strNarrow);
    // The length is in bytes of the target encoding, not characters: one Chinese character counts
    // two in GBK.
    m_uLength = strNarrow.size();
}

XW2T::~XW2T()
{
    delete[] m_pszText;
}
