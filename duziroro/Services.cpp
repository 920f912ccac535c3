// Translation, CRC32, tick count and file size.
#include <errno.h>
#include <stdio.h>
#include <zlib.h>

#include <chrono>

#include "QZPlatform.h"
#include "XOs.h"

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
    int nSavedErrno = errno;
    unsigned int uCrc = (unsigned int)crc32(uSeed, (const Bytef*)pvData, uLength);
    errno = nSavedErrno;
    return uCrc;
}

int QZ_GetFileSize(uint64_t* puSize, FILE* pFile)
{
    if (!puSize || !pFile)
        return 0;
    int nSavedErrno = errno;
    if (!XOsGetStreamSize(pFile, puSize))
        return 0;
    errno = nSavedErrno;
    return 1;
}

unsigned int QZ_GetTickCount()
{
    int nSavedErrno = errno;
    // The monotonic clock (CLOCK_MONOTONIC, or the performance counter on
    // Windows).
    uint64_t uMilliseconds = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    errno = nSavedErrno;
    return (unsigned int)uMilliseconds;
}
