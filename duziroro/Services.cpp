// Translation, CRC32, tick count and file size.
// 64-bit offsets for ftello/fseeko on 32-bit systems too.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>
#include <zlib.h>

#include "QZPlatform.h"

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
    off_t nPosition = ftello(pFile);
    if (nPosition < 0)
        return 0;
    if (fseeko(pFile, 0, SEEK_END) != 0)
        return 0;
    off_t nSize = ftello(pFile);
    int nRestored = fseeko(pFile, nPosition, SEEK_SET) == 0;
    if (nSize < 0 || !nRestored)
        return 0;
    *puSize = (uint64_t)nSize;
    errno = nSavedErrno;
    return 1;
}

unsigned int QZ_GetTickCount()
{
    int nSavedErrno = errno;
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    uint64_t uMilliseconds = (uint64_t)Now.tv_sec * 1000u + (uint64_t)(Now.tv_nsec / 1000000);
    errno = nSavedErrno;
    return (unsigned int)uMilliseconds;
}
