// Translation, CRC32, tick count and file size.
// 64-bit offsets for ftello/fseeko on 32-bit systems too.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>
#include <zlib.h>

#include <chrono>

#include "QZPlatform.h"

// 64-bit stream positions.
#if defined(_WIN32)
#define QZ_FTELL _ftelli64
#define QZ_FSEEK _fseeki64
#else
#define QZ_FTELL ftello
#define QZ_FSEEK fseeko
#endif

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
    int64_t nPosition = QZ_FTELL(pFile);
    if (nPosition < 0)
        return 0;
    if (QZ_FSEEK(pFile, 0, SEEK_END) != 0)
        return 0;
    int64_t nSize = QZ_FTELL(pFile);
    int nRestored = QZ_FSEEK(pFile, nPosition, SEEK_SET) == 0;
    if (nSize < 0 || !nRestored)
        return 0;
    *puSize = (uint64_t)nSize;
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
