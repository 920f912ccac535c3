// Members of the platform library's classes whose convention differs
// between GCC's ABI and Microsoft's: Microsoft's constructors return the
// object in EAX, and Microsoft's compiler exports a class's inline members
// with it. Exported under Microsoft's names by DuziroroV86.msabi;
// everything else there is an alias of GCC's own function.
#include <new>

#include "QZPlatform.h"

#define QZ_MS_MEMBER extern "C" __attribute__((thiscall))

QZ_MS_MEMBER XThread* QZMsConstructXThread(XThread* pThis)
{
    return new (pThis) XThread();
}

QZ_MS_MEMBER XThread* QZMsCopyConstructXThread(XThread* pThis, const XThread* pOther)
{
    return new (pThis) XThread(*pOther);
}

QZ_MS_MEMBER XT2W* QZMsConstructXT2W(XT2W* pThis, const char* pszText, XEncode eEncode)
{
    return new (pThis) XT2W(pszText, eEncode);
}

QZ_MS_MEMBER XT2W* QZMsConstructXT2WLength(XT2W* pThis, const char* pszText, size_t uLength, XEncode eEncode)
{
    return new (pThis) XT2W(pszText, uLength, eEncode);
}

QZ_MS_MEMBER const QZWCHAR* QZMsXT2WText(const XT2W* pThis)
{
    return pThis->c_str();
}

QZ_MS_MEMBER size_t QZMsXT2WLength(const XT2W* pThis)
{
    return pThis->length();
}

QZ_MS_MEMBER XW2T* QZMsConstructXW2T(XW2T* pThis, const QZWCHAR* pszText, XEncode eEncode)
{
    return new (pThis) XW2T(pszText, eEncode);
}

QZ_MS_MEMBER const char* QZMsXW2TText(const XW2T* pThis)
{
    return pThis->c_str();
}

QZ_MS_MEMBER size_t QZMsXW2TLength(const XW2T* pThis)
{
    return pThis->length();
}
