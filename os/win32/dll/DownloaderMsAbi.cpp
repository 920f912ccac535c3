// Members of XDownloader whose convention differs between GCC's ABI and
// Microsoft's: Microsoft's constructors return the object in EAX. Exported
// under Microsoft's names by DownloaderX86.msabi; everything else there is
// an alias of GCC's own function.
#include <new>

#include "DownloaderX86.h"

#define QZ_MS_MEMBER extern "C" __attribute__((thiscall))

QZ_MS_MEMBER XDownloader* QZMsConstructXDownloader(XDownloader* pThis)
{
    return new (pThis) XDownloader();
}

// Microsoft's compiler exports the implicit copy constructor of an
// exported class: a member-wise copy, as the copy assignment.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-copy"
QZ_MS_MEMBER XDownloader* QZMsCopyConstructXDownloader(XDownloader* pThis, const XDownloader* pOther)
{
    return new (pThis) XDownloader(*pOther);
}
#pragma GCC diagnostic pop
