// xdl cat: waits until a file of the micro client can be read, downloading
// it on demand, and writes its bytes to stdout.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "FileMgr.h"
#include "QZPackageExt.h"
#include "XOs.h"
#include "Xdl.h"
#include "XdlSession.h"


namespace
{
// A complete client has no index and no downloader: its files are those of
// the package, stored under their cleaned-up names. Read-only, at the last
// saved state, as `xdl pack cat` reads.
int ReadStored(const char* pszPath, std::vector<unsigned char>& rData)
{
    XWString strName = XdlWidePath(pszPath);
    IFilePackage* piPackage = QZ_OpenPackageReadOnly(g_pSetting->m_strCacheIndexFile.c_str());
    // Starts as failure, so each jump to Exit0 reports one; only a full read changes it.
    int nStatus = XDL_EXIT_SETUP_FAILED;
    // Declared ahead of the gotos, since C++ forbids jumping past an initialised variable into its
    // scope.
    int nIndex = -1;
    unsigned int uLength = 0;
    unsigned int uRead = 0;

    if (!piPackage)
    {
        fprintf(stderr, "xdl cat: this complete client has no readable package\n");
        return XDL_EXIT_SETUP_FAILED;
    }
    NormalizeFileName(strName);
    nIndex = piPackage->FindFile(strName.c_str());
    if (nIndex == -1 || !piPackage->GetFileLength(&uLength, nIndex))
    {
        fprintf(stderr, "xdl cat: %s is not a file of the package\n", pszPath);
        goto Exit0;
    }
    rData.resize(uLength);
    while (uRead < uLength)
    {
        unsigned int uCount = piPackage->ReadFileData(rData.data() + uRead, uLength - uRead, nIndex, uRead);
        // A count of 0 would repeat the loop forever, and one above the request would make uLength
        // - uRead wrap round.
        if (uCount == 0 || uCount > uLength - uRead)
        {
            fprintf(stderr, "xdl cat: reading %s failed\n", pszPath);
            goto Exit0;
        }
        uRead += uCount;
    }
    nStatus = XDL_EXIT_OK;
Exit0:
    piPackage->Release();
    return nStatus;
}

int WriteOut(const std::vector<unsigned char>& rData)
{
    // Must precede the first write: text mode on Windows would turn each 0x0A byte into two.
    XOsSetBinaryMode(stdout);
    if (!rData.empty() && fwrite(rData.data(), 1, rData.size(), stdout) != rData.size())
        return XDL_EXIT_SETUP_FAILED;
    // fwrite may only have filled the buffer, so a full disk can first show here.
    if (fflush(stdout) != 0)
        return XDL_EXIT_SETUP_FAILED;
    return XDL_EXIT_OK;
}

int CatMain(int argc, char** argv)
{
    const char* pszPath = nullptr;
    unsigned long long uTimeout = 0;
    int nStatus = XDL_EXIT_OK;
    IFileReader* piReader = nullptr;
    std::vector<unsigned char> Data;

    for (int i = 1; i < argc; i++)
    {
        if (strcmp(argv[i], "--timeout") == 0)
        {
            // The bound is tested before argv[i + 1] is used. A value of 0 is accepted and means
            // no limit.
            if (i + 1 >= argc || !XdlParseUnsigned(argv[i + 1], &uTimeout))
            {
                fprintf(stderr, "xdl cat: --timeout takes whole seconds\n");
                return XDL_EXIT_SETUP_FAILED;
            }
            i++;
        }
        else if (!pszPath)
            pszPath = argv[i];
        else
        {
            fprintf(stderr, "usage: xdl cat PATH [--timeout SECONDS]\n");
            return XDL_EXIT_SETUP_FAILED;
        }
    }
    if (!pszPath)
    {
        fprintf(stderr, "usage: xdl cat PATH [--timeout SECONDS]\n");
        return XDL_EXIT_SETUP_FAILED;
    }

    // Installed before the set-up, so that an interrupt only sets a flag, which WaitStatus
    // reports, and the destructor of Session still runs.
    XdlCatchSignals();
    // Complete and ReadStored use g_pSetting, so the constructor's MiniClientSetup has to come
    // first.
    XdlSession Session;
    XWString strPath = XdlWidePath(pszPath);

    if (XdlSession::Complete())
    {
        nStatus = ReadStored(pszPath, Data);
        if (nStatus != XDL_EXIT_OK)
            return nStatus;
        return WriteOut(Data);
    }

    nStatus = Session.Start();
    if (nStatus != XDL_EXIT_OK)
        return nStatus;
    // Without this test an unlisted path would be polled for without end when no timeout is given.
    if (!XdlSession::Readable(strPath))
    {
        fprintf(stderr, "xdl cat: %s is not a file of the index\n", pszPath);
        return XDL_EXIT_SETUP_FAILED;
    }

    // The time runs from the construction of Session: with a timeout of 5 and 2 seconds of set-up,
    // 3 remain for waiting.
    Session.SetTimeout(uTimeout);
    for (;;)
    {
        // Tried before the wait status is looked at, so a file that is already there is delivered
        // even when the time is up.
        piReader = XdlSession::TryOpen(strPath);
        if (piReader)
            break;
        // Stays XDL_EXIT_OK when the downloader stopped because the client became complete, so the
        // file is tried again.
        nStatus = Session.WaitStatus();
        if (nStatus != XDL_EXIT_OK)
        {
            fprintf(stderr, "xdl cat: %s not readable (%s)\n", pszPath,
                    nStatus == XDL_EXIT_TIMEOUT ? "timeout" : nStatus == XDL_EXIT_STOPPED ? "downloader stopped" : "interrupted");
            return nStatus;
        }
        XOsSleep(XDL_POLL_MILLISECONDS);
    }

    if (!XdlSession::ReadWhole(piReader, Data))
    {
        piReader->Release();
        fprintf(stderr, "xdl cat: reading %s failed\n", pszPath);
        return XDL_EXIT_SETUP_FAILED;
    }
    // Given back before Session is destroyed at the return, which clears the downloader.
    piReader->Release();

    return WriteOut(Data);
}
} // namespace

XDL_COMMAND(cat, "cat", "cat PATH [--timeout SECONDS]", CatMain);
