// A second process for the lock file tests.
//   os_lock_holder hold PATH  takes the lock, says "held" or "refused" on
//                             stdout, keeps the lock until stdin closes (at
//                             most 30 s), then releases it.
//   os_lock_holder try PATH   tries once, says "held" or "refused", exits.
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "XOs.h"

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[1], "hold") != 0 && strcmp(argv[1], "try") != 0))
    {
        fprintf(stderr, "usage: os_lock_holder hold|try PATH\n");
        return 2;
    }

    // Test paths are plain ASCII.
    XWString strPath;
    for (const char* p = argv[2]; *p; ++p)
        strPath += (QZWCHAR)(unsigned char)*p;

    XOS_HANDLE hLock = XOsOpenLockFile(strPath.c_str());
    printf("%s\n", hLock == XOS_INVALID_HANDLE ? "refused" : "held");
    fflush(stdout);
    if (hLock == XOS_INVALID_HANDLE)
        return 0;

    if (strcmp(argv[1], "hold") == 0)
    {
        // Until the parent closes our stdin (or goes away), bounded so that
        // a lost parent never leaves us behind.
        struct pollfd Poll = {STDIN_FILENO, POLLIN, 0};
        if (poll(&Poll, 1, 30000) > 0)
        {
            char szLine[16];
            (void)!read(STDIN_FILENO, szLine, sizeof(szLine));
        }
    }
    XOsCloseHandle(hLock);
    return 0;
}
