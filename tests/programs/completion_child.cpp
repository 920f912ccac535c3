// Child process of the completion kill test: runs the downloader in the
// current folder as a game does, until its worker stops by itself, and
// tells how far it got, so that the test can kill it at a moment of its
// choice.
//
//   completion_child
//
// Prints "ready N" once set up (N files of the index can be stored),
// "present K" each time the count of files present grows, and at the end
// "complete" (exit 0) or "stopped" (exit 4, a disk error). A folder that is
// already the complete client prints "already complete" (exit 0); a set-up
// that fails prints "setup failed" (exit 1).
#include <stdio.h>

#include "Downloader.h"
#include "Setting.h"
#include "XOs.h"

namespace
{
// The game is not there to close a disk error's message box.
void DropMessageBox(void*, const QZWCHAR*, const QZWCHAR*)
{
}

void Say(const char* pszFormat, int nValue)
{
    printf(pszFormat, nValue);
    fflush(stdout);
}

int Run()
{
    int nPresent = 0;
    int nTotal = 0;
    int nShown = -1;
    XDownloader Downloader;

    if (Downloader.Setup() != 1)
    {
        Say("setup failed\n", 0);
        return 1;
    }
    GetMiniClientFileCounts(&nPresent, &nTotal);
    Say("ready %d\n", nTotal);
    for (;;)
    {
        // Read before the counts: a stop seen here comes after the last
        // store that the counts below show.
        int bStopped = IsDownloaderStopped();
        GetMiniClientFileCounts(&nPresent, &nTotal);
        if (nPresent > nShown)
        {
            Say("present %d\n", nPresent);
            nShown = nPresent;
        }
        if (bStopped)
            break;
        XOsSleep(1);
    }
    int bComplete = IsMiniClientDownloadComplete() && !XOsPathFileExists(g_pSetting->m_strIndexFile.c_str());
    Downloader.Clear();
    Say(bComplete ? "complete\n" : "stopped\n", 0);
    return bComplete ? 0 : 4;
}
}  // namespace

int main()
{
    int nExitCode = 0;

    XOsSetMessageBoxHook(DropMessageBox, nullptr);
    MiniClientSetup();
    if (IsMiniClientDownloadComplete() && !XOsPathFileExists(g_pSetting->m_strIndexFile.c_str()))
    {
        Say("already complete\n", 0);
        MiniClientClear();
        return 0;
    }
    nExitCode = Run();
    MiniClientClear();
    return nExitCode;
}
