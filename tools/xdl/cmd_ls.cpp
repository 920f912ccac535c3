// xdl ls [FOLDER]: the index's files under a folder, one full path a line,
// as the game's directory listing reports them. Run in a micro-client
// folder; reads the index named by downloader.ini and nothing else.
#include <stdio.h>

#include "Downloader.h"
#include "FileIndex.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "Xdl.h"

namespace
{
int PrintFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    // Names go out with the encoding they came in with, so the bytes are
    // those of the index file.
    XW2T Path(pszFullPath, XENCODE_UTF8_RAW);
    fputs(Path.c_str(), stdout);
    fputc('\n', stdout);
    return 1;
}

int LsMain(int argc, char** argv)
{
    int nExitCode = 2;
    XSetting* pSetting = nullptr;
    XFileIndex* pIndex = nullptr;
    const XFileTreeFolder* pFolder = nullptr;
    const char* pszFolder = argc >= 2 ? argv[1] : "";

    if (argc > 2)
    {
        fprintf(stderr, "usage: xdl ls [FOLDER]\n");
        return 2;
    }

    // The same settings as the downloader: downloader.ini over the defaults.
    pSetting = new XSetting();
    g_pSetting = pSetting;
    LoadSetting();

    pIndex = new XFileIndex();
    if (!pIndex->Load(pSetting->m_strIndexFile.c_str()))
    {
        fprintf(stderr, "xdl ls: cannot load the index file '%s'\n",
                XW2T(pSetting->m_strIndexFile.c_str(), XENCODE_UTF8).c_str());
        goto Exit0;
    }

    {
        XT2W Folder(pszFolder, XENCODE_UTF8_RAW);
        pFolder = pIndex->m_RootFolder.GetFolder(Folder);
        if (!pFolder)
        {
            fprintf(stderr, "xdl ls: no folder '%s' in the index\n", pszFolder);
            nExitCode = 1;
            goto Exit0;
        }
        // A path too long to show, or an empty name, ends the walk early:
        // the listing is not whole.
        if (!pFolder->Traverse(PrintFileCallback, nullptr, Folder))
        {
            fflush(stdout);
            fprintf(stderr, "xdl ls: %s\n", XDL_LISTING_STOPPED);
            nExitCode = 1;
            goto Exit0;
        }
    }

    nExitCode = fflush(stdout) == 0 ? 0 : 2;
Exit0:
    delete pIndex;
    g_pSetting = nullptr;
    delete pSetting;
    return nExitCode;
}
}  // namespace

XDL_COMMAND(ls, "ls", "ls [FOLDER]", LsMain);
