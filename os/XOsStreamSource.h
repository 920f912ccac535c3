// What each backend gives the portable stream calls: the position and the
// seek, 64 bits wide also in a 32-bit build.
#ifndef XOS_STREAM_SOURCE_H
#define XOS_STREAM_SOURCE_H

#include <stdint.h>
#include <stdio.h>

// The stream's position, or -1 with errno set.
int64_t XOsTellStream64(FILE* pFile);
// 0 on success, as fseek.
int XOsSeekStream64(FILE* pFile, int64_t nOffset, int nOrigin);

#endif
