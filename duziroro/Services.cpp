// Translation, CRC32, tick count and file size.
#include <stdio.h>
#include <zlib.h>

#include <chrono>

#include "QZPlatform.h"
#include "XOs.h"
#include "XOsErrno.h"

const char* Translate(const char* pszText)
{
    // No translation table: the built-in texts are shown as they are.
    return pszText ? pszText : "";
}

unsigned int QZ_CRC32(unsigned int uSeed, const void* pvData, unsigned int uLength)
{
    // zlib answers its initial value (0) for a null buffer, whatever the seed.
    if (uLength == 0 || !pvData)
        return uSeed;
    XOsErrnoKeeper Errno;
    return (unsigned int)crc32(uSeed, (const Bytef*)pvData, uLength);
}

int QZ_GetFileSize(uint64_t* puSize, FILE* pFile)
{
    if (!puSize || !pFile)
        return 0;
    XOsErrnoKeeper Errno;
    if (!XOsGetStreamSize(pFile, puSize))
    {
        Errno.LeaveCurrent();
        return 0;
    }
    return 1;
}

unsigned int QZ_GetTickCount()
{
    XOsErrnoKeeper Errno;
    // The monotonic clock (CLOCK_MONOTONIC, or the performance counter on
    // Windows).
    uint64_t uMilliseconds = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    return (unsigned int)uMilliseconds;
}
