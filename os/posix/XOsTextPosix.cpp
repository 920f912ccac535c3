// Code page 936 through iconv.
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
}  // namespace

size_t XOsGbkToWide(const char* pszText, size_t uLength, XWString& strOut)
{
    return RunIconv(g_GbkToUtf16, pszText, uLength, [&strOut](const char* pbyOut, size_t uOut) {
        for (size_t i = 0; i + 1 < uOut; i += 2)
            strOut.push_back((QZWCHAR)((unsigned char)pbyOut[i] | ((unsigned char)pbyOut[i + 1] << 8)));
    });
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
    size_t uTaken = RunIconv(g_Utf16ToGbk, strUtf16.data(), strUtf16.size(),
                             [&strOut](const char* pbyOut, size_t uOut) { strOut.append(pbyOut, uOut); });
    return uTaken / 2;
}
