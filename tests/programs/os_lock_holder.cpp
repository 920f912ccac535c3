// A second process for the lock file tests.
//   os_lock_holder hold PATH  takes the lock, says "held" or "refused" on
//                             stdout, keeps the lock until stdin closes (at
//                             most 30 s), then releases it.
//   os_lock_holder try PATH   tries once, says "held" or "refused", exits.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "XOs.h"

namespace
{
std::mutex g_Lock;
std::condition_variable g_InputEnded;
bool g_bInputEnded = false;

// Until the parent closes our stdin (or goes away), bounded so that a lost
// parent never leaves us behind. The reader runs on a thread of its own,
// since Windows cannot wait on a pipe with a timeout.
void WaitForEndOfInput()
{
    std::thread Reader([] {
        // Below stdio, whose stream lock would hold up the exit.
        char szBuffer[16];
#if defined(_WIN32)
        DWORD uRead = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), szBuffer, sizeof(szBuffer), &uRead, NULL) && uRead > 0)
        {
        }
#else
        while (read(STDIN_FILENO, szBuffer, sizeof(szBuffer)) > 0)
        {
        }
#endif
        std::lock_guard<std::mutex> Guard(g_Lock);
        g_bInputEnded = true;
        g_InputEnded.notify_all();
    });
    Reader.detach();
    std::unique_lock<std::mutex> Guard(g_Lock);
    g_InputEnded.wait_for(Guard, std::chrono::seconds(30), [] { return g_bInputEnded; });
}
}  // namespace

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
        WaitForEndOfInput();
    XOsCloseHandle(hLock);
    return 0;
}
