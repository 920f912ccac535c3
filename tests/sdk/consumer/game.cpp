// A game's first use of the downloader, in a folder without a micro client:
// every call answers as the calling order says, and nothing is found.
// Prints "<call> <result>" lines; exit code 1 when an answer is wrong.
#include <DownloaderX86.h>

#include <stdio.h>

static_assert(sizeof(XDownloader) == 2 * sizeof(void*), "XDownloader holds the lock and the thread handle");

namespace
{
int g_nFailed = 0;

void Expect(const char* pszCall, long nResult, long nExpected)
{
    printf("%s %ld\n", pszCall, nResult);
    if (nResult != nExpected)
    {
        fprintf(stderr, "game: %s returned %ld, not %ld\n", pszCall, nResult, nExpected);
        g_nFailed = 1;
    }
}

int CountFile(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, void* pvContext)
{
    ++*(int*)pvContext;
    return 1;
}
}  // namespace

int main()
{
    Expect("IsMiniClientDownloadComplete", IsMiniClientDownloadComplete(), 0);
    Expect("MiniClientSetup", MiniClientSetup(), 1);
    Expect("IsMiniClient", IsMiniClient(), 0);
    {
        XDownloader Downloader;
        // No index file: the set-up fails and the host carries on.
        Expect("Setup", Downloader.Setup(), 0);
        int nFiles = 0;
        TraverseRemoteDir(nullptr, CountFile, &nFiles, 0);
        Expect("TraverseRemoteDir", nFiles, 0);
        static const QZWCHAR wszName[] = {'a', '.', 'd', 'a', 't', 0};
        Expect("CreateRemoteFileReader", CreateRemoteFileReader(wszName) != nullptr, 0);
        Downloader.Clear();
    }
    MiniClientClear();
    return g_nFailed;
}
