// Code page 936 through iconv, with the private-use characters that iconv
// lacks mapped as Windows maps them.
#include <errno.h>
#include <iconv.h>

#include <mutex>

#include "XOsErrno.h"
#include "XOsText.h"

namespace
{
// iconv descriptors are not thread-safe: each direction keeps one cached
// descriptor, and a caller that finds it busy opens a private one.
struct XIconvSlot
{
    // constexpr: ready before any static constructor converts text.
    constexpr XIconvSlot(const char* pszToCode, const char* pszFromCode) : pszTo(pszToCode), pszFrom(pszFromCode) {}
    const char* pszTo;
    const char* pszFrom;
    std::mutex Lock;
    bool bOpened = false;
    iconv_t hCd = nullptr;
};

XIconvSlot g_GbkToUtf16("UTF-16LE", "CP936");
XIconvSlot g_Utf16ToGbk("CP936", "UTF-16LE");

class XIconvUse
{
public:
    explicit XIconvUse(XIconvSlot& Slot) : m_Slot(Slot)
    {
        if (m_Slot.Lock.try_lock())
        {
            m_bShared = true;
            if (!m_Slot.bOpened)
            {
                m_Slot.hCd = iconv_open(m_Slot.pszTo, m_Slot.pszFrom);
                m_Slot.bOpened = true;
            }
            m_hCd = m_Slot.hCd;
        }
        else
        {
            m_hCd = iconv_open(m_Slot.pszTo, m_Slot.pszFrom);
        }
        if (m_hCd != (iconv_t)-1)
            iconv(m_hCd, NULL, NULL, NULL, NULL);
    }
    ~XIconvUse()
    {
        if (m_bShared)
            m_Slot.Lock.unlock();
        else if (m_hCd != (iconv_t)-1)
            iconv_close(m_hCd);
    }
    bool Ok() const { return m_hCd != (iconv_t)-1; }
    iconv_t Get() const { return m_hCd; }

private:
    XIconvUse(const XIconvUse&);
    XIconvUse& operator=(const XIconvUse&);
    XIconvSlot& m_Slot;
    iconv_t m_hCd = (iconv_t)-1;
    bool m_bShared = false;
};

// Converts through the slot's descriptor up to the end or the first
// position that does not convert; hands each converted block to Output and
// returns the input bytes taken. Without a converter nothing converts.
template <class TOutput>
size_t RunIconv(XIconvSlot& Slot, const char* pszText, size_t uLength, TOutput Output)
{
    XOsErrnoKeeper Errno;
    XIconvUse Cd(Slot);
    char* pszIn = const_cast<char*>(pszText);
    size_t uInLeft = uLength;
    char szOut[1024];
    while (Cd.Ok() && uInLeft > 0)
    {
        char* pszOut = szOut;
        size_t uOutLeft = sizeof(szOut);
        size_t uRet = iconv(Cd.Get(), &pszIn, &uInLeft, &pszOut, &uOutLeft);
        int nError = (uRet == (size_t)-1) ? errno : 0;
        Output(szOut, pszOut - szOut);
        if (nError != 0 && nError != E2BIG)
            break;
    }
    return uLength - uInLeft;
}

// Where Windows' code page 936 and iconv's part: Windows maps the
// user-defined area (the first three blocks) and the pairs that GBK leaves
// unassigned (the rest) onto consecutive private-use characters, row by
// row; iconv refuses them.
struct XGbkPrivateBlock
{
    unsigned char byFirstLead, byLastLead;
    unsigned char byFirstTrail, byLastTrail;  // 0x7F is never a trail byte
    uint16_t uFirstCode;
};
const XGbkPrivateBlock s_GbkPrivateBlocks[] = {
    {0xAA, 0xAF, 0xA1, 0xFE, 0xE000},  // 6 rows of 94: U+E000..U+E233
    {0xF8, 0xFE, 0xA1, 0xFE, 0xE234},  // 7 rows of 94: U+E234..U+E4C5
    {0xA1, 0xA7, 0x40, 0xA0, 0xE4C6},  // 7 rows of 96: U+E4C6..U+E765
    // Unassigned pairs: U+E766..U+E864.
    {0xA2, 0xA2, 0xAB, 0xB0, 0xE766}, {0xA2, 0xA2, 0xE3, 0xE4, 0xE76C}, {0xA2, 0xA2, 0xEF, 0xF0, 0xE76E},
    {0xA2, 0xA2, 0xFD, 0xFE, 0xE770}, {0xA4, 0xA4, 0xF4, 0xFE, 0xE772}, {0xA5, 0xA5, 0xF7, 0xFE, 0xE77D},
    {0xA6, 0xA6, 0xB9, 0xC0, 0xE785}, {0xA6, 0xA6, 0xD9, 0xDF, 0xE78D}, {0xA6, 0xA6, 0xEC, 0xED, 0xE794},
    {0xA6, 0xA6, 0xF3, 0xF3, 0xE796}, {0xA6, 0xA6, 0xF6, 0xFE, 0xE797}, {0xA7, 0xA7, 0xC2, 0xD0, 0xE7A0},
    {0xA7, 0xA7, 0xF2, 0xFE, 0xE7AF}, {0xA8, 0xA8, 0x96, 0xA0, 0xE7BC}, {0xA8, 0xA8, 0xBC, 0xBC, 0xE7C7},
    {0xA8, 0xA8, 0xBF, 0xBF, 0xE7C8}, {0xA8, 0xA8, 0xC1, 0xC4, 0xE7C9}, {0xA8, 0xA8, 0xEA, 0xFE, 0xE7CD},
    {0xA9, 0xA9, 0x58, 0x58, 0xE7E2}, {0xA9, 0xA9, 0x5B, 0x5B, 0xE7E3}, {0xA9, 0xA9, 0x5D, 0x5F, 0xE7E4},
    {0xA9, 0xA9, 0x89, 0x95, 0xE7E7}, {0xA9, 0xA9, 0x97, 0xA3, 0xE7F4}, {0xA9, 0xA9, 0xF0, 0xFE, 0xE801},
    {0xD7, 0xD7, 0xFA, 0xFE, 0xE810}, {0xFE, 0xFE, 0x50, 0xA0, 0xE815},
};

size_t TrailsPerRow(const XGbkPrivateBlock& Block)
{
    size_t uTrails = (size_t)(Block.byLastTrail - Block.byFirstTrail + 1);
    return (Block.byFirstTrail < 0x7F && Block.byLastTrail > 0x7F) ? uTrails - 1 : uTrails;
}

// The private-use character of a pair; 0 when the pair has none.
uint16_t GbkPairToPrivateUse(unsigned char byLead, unsigned char byTrail)
{
    if (byTrail == 0x7F)
        return 0;
    for (const XGbkPrivateBlock& Block : s_GbkPrivateBlocks)
    {
        if (byLead < Block.byFirstLead || byLead > Block.byLastLead || byTrail < Block.byFirstTrail ||
            byTrail > Block.byLastTrail)
            continue;
        size_t uColumn = (size_t)(byTrail - Block.byFirstTrail) - (byTrail > 0x7F && Block.byFirstTrail < 0x7F ? 1 : 0);
        return (uint16_t)(Block.uFirstCode + (byLead - Block.byFirstLead) * TrailsPerRow(Block) + uColumn);
    }
    return 0;
}

// The pair of a private-use character; 0 when it has none.
int GbkPrivateUseToPair(uint32_t uCode, char* pszPair)
{
    for (const XGbkPrivateBlock& Block : s_GbkPrivateBlocks)
    {
        size_t uPerRow = TrailsPerRow(Block);
        size_t uCount = (size_t)(Block.byLastLead - Block.byFirstLead + 1) * uPerRow;
        if (uCode < Block.uFirstCode || uCode >= Block.uFirstCode + uCount)
            continue;
        size_t uOffset = uCode - Block.uFirstCode;
        size_t uTrail = Block.byFirstTrail + uOffset % uPerRow;
        if (Block.byFirstTrail < 0x7F && uTrail >= 0x7F)
            ++uTrail;
        pszPair[0] = (char)(Block.byFirstLead + uOffset / uPerRow);
        pszPair[1] = (char)uTrail;
        return 1;
    }
    return 0;
}
}  // namespace

size_t XOsGbkToWide(const char* pszText, size_t uLength, XWString& strOut)
{
    size_t uDone = 0;
    while (uDone < uLength)
    {
        uDone += RunIconv(g_GbkToUtf16, pszText + uDone, uLength - uDone, [&strOut](const char* pbyOut, size_t uOut) {
            for (size_t i = 0; i + 1 < uOut; i += 2)
                strOut.push_back((QZWCHAR)((unsigned char)pbyOut[i] | ((unsigned char)pbyOut[i + 1] << 8)));
        });
        uint16_t uCode = uDone + 1 < uLength
                             ? GbkPairToPrivateUse((unsigned char)pszText[uDone], (unsigned char)pszText[uDone + 1])
                             : 0;
        if (uCode == 0)
            break;
        strOut.push_back((QZWCHAR)uCode);
        uDone += 2;
    }
    return uDone;
}

size_t XOsWideToGbk(const QZWCHAR* pszText, size_t uLength, std::string& strOut)
{
    std::string strUtf16;
    strUtf16.reserve(uLength * 2);
    for (size_t i = 0; i < uLength; ++i)
    {
        strUtf16.push_back((char)(pszText[i] & 0xFF));
        strUtf16.push_back((char)((uint16_t)pszText[i] >> 8));
    }
    size_t uDone = 0;
    while (uDone < uLength)
    {
        size_t uTaken = RunIconv(g_Utf16ToGbk, strUtf16.data() + uDone * 2, strUtf16.size() - uDone * 2,
                                 [&strOut](const char* pbyOut, size_t uOut) { strOut.append(pbyOut, uOut); });
        uDone += uTaken / 2;
        char szPair[2];
        if (uDone >= uLength || !GbkPrivateUseToPair((uint16_t)pszText[uDone], szPair))
            break;
        strOut.append(szPair, 2);
        ++uDone;
    }
    return uDone;
}
