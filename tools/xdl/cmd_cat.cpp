// xdl cat: waits until a file of the micro client can be read, downloading
// it on demand, and writes its bytes to stdout.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "XOs.h"
#include "Xdl.h"
#include "XdlSession.h"


namespace
{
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

    XdlCatchSignals();
    XdlSession Session;
    XWString strPath = XdlWidePath(pszPath);

    nStatus = Session.Start();
    if (nStatus != XDL_EXIT_OK)
        return nStatus;
    if (!XdlSession::Readable(strPath))
    {
        fprintf(stderr, "xdl cat: %s is not a file of the index\n", pszPath);
        return XDL_EXIT_SETUP_FAILED;
    }

    Session.SetTimeout(uTimeout);
    for (;;)
    {
        piReader = XdlSession::TryOpen(strPath);
        if (piReader)
            break;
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
    piReader->Release();

    XOsSetBinaryMode(stdout);
    if (!Data.empty() && fwrite(Data.data(), 1, Data.size(), stdout) != Data.size())
        return XDL_EXIT_SETUP_FAILED;
    fflush(stdout);
    return XDL_EXIT_OK;
}
} // namespace

XDL_COMMAND(cat, "cat", "cat PATH [--timeout SECONDS]", CatMain);
