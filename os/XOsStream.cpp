// Stream calls built on the backend's 64-bit position and seek.
#include <errno.h>

#include "XOs.h"
#include "XOsStreamSource.h"

// Measures a stream by seeking to its end and reading the position there, then seeks back to where
// the caller was before it judges the result.
int XOsGetStreamSize(FILE* pFile, uint64_t* puSize)
{
    if (!pFile || !puSize)
    {
        errno = EINVAL;
        return 0;
    }
    int64_t nPosition = XOsTellStream64(pFile);
    if (nPosition < 0 || XOsSeekStream64(pFile, 0, SEEK_END) != 0)
        return 0;
    int64_t nSize = XOsTellStream64(pFile);
    // Saved because the restoring seek can overwrite errno, which must describe the failed
    // position query.
    int nSeekErrno = errno;
    int bRestored = XOsSeekStream64(pFile, nPosition, SEEK_SET) == 0;
    if (nSize < 0)
    {
        errno = nSeekErrno;
        return 0;
    }
    if (!bRestored)
        return 0;
    *puSize = (uint64_t)nSize;
    return 1;
}
