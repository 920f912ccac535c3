// What `xdl run` and `xdl cat` share: a downloader run in the current folder
// as a game runs it, and reading a file through it.
#ifndef XDLSESSION_H
#define XDLSESSION_H

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "Downloader.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "XOs.h"
#include "Xdl.h"

// Exit status of both commands.
enum
{
    XDL_EXIT_OK = 0,
    XDL_EXIT_SETUP_FAILED = 1,
    XDL_EXIT_LOCKED = 2,
    XDL_EXIT_TIMEOUT = 3,
    XDL_EXIT_STOPPED = 4,
    XDL_EXIT_INTERRUPTED = 130,
};

// Polling interval of a reader that is not there yet.
#define XDL_POLL_MILLISECONDS 50

inline volatile sig_atomic_t& XdlInterrupted()
{
    static volatile sig_atomic_t s_bInterrupted = 0;
    return s_bInterrupted;
}

inline void XdlOnSignal(int nSignal)
{
    XdlInterrupted() = 1;
}

inline void XdlCatchSignals()
{
    signal(SIGINT, XdlOnSignal);
    signal(SIGTERM, XdlOnSignal);
}

// A path argument as the game would pass it: UTF-8 from the command line.
inline XWString XdlWidePath(const char* pszPath)
{
    return XWString(XT2W(pszPath, XENCODE_UTF8).c_str());
}

// Parses a whole non-negative decimal number; 0 when it is not one.
inline int XdlParseUnsigned(const char* pszText, unsigned long long* puValue)
{
    return XdlParseDecimal(pszText, ULLONG_MAX, puValue);
}

// The downloader of one command: set up in the constructor, cleared in the
// destructor whatever happened between.
class XdlSession
{
public:
    XdlSession() : m_pDownloader(nullptr), m_uStartTick(XOsTickCount()), m_uTimeoutMs(0) { MiniClientSetup(); }
    ~XdlSession()
    {
        // The downloader is cleared while the settings still exist.
        delete m_pDownloader;
        MiniClientClear();
    }

    // XDL_EXIT_OK when the downloader runs, or the exit status of the failure.
    int Start()
    {
        int nSetup = 0;
        m_pDownloader = new XDownloader();
        nSetup = m_pDownloader->Setup();
        if (nSetup == 1)
            return XDL_EXIT_OK;
        if (nSetup == 2)
        {
            // The set-up refuses for any failure to open the lock file.
            unsigned int uError = XOsGetLastError();
            if (uError == XOS_ERROR_SHARING_VIOLATION)
                fprintf(stderr, "xdl: another downloader holds the lock in this folder\n");
            else
                fprintf(stderr, "xdl: cannot create the lock file \"Lock\" in this folder (error %u)\n", uError);
            return XDL_EXIT_LOCKED;
        }
        // Left by a completion cut short between its marker and the index.
        if (g_pSetting && XOsPathFileExists(g_pSetting->m_strCacheIndexFile.c_str()) &&
            !XOsPathFileExists(g_pSetting->m_strIndexFile.c_str()) && !IsMiniClientDownloadComplete())
        {
            fprintf(stderr,
                    "xdl: set-up failed: neither the index \"%s\" nor the marker \"miniclient.ini\" is beside the "
                    "cache package \"%s\"; \"xdl pack verify --repair INDEX\" puts the index back\n",
                    XW2T(g_pSetting->m_strIndexFile.c_str(), XENCODE_UTF8_RAW).c_str(),
                    XW2T(g_pSetting->m_strCacheIndexFile.c_str(), XENCODE_UTF8_RAW).c_str());
            return XDL_EXIT_SETUP_FAILED;
        }
        fprintf(stderr, "xdl: set-up failed (index file or cache package missing or damaged?)\n");
        return XDL_EXIT_SETUP_FAILED;
    }

    void SetTimeout(unsigned long long uSeconds) { m_uTimeoutMs = uSeconds * 1000; }
    unsigned int ElapsedMs() const { return XOsTickCount() - m_uStartTick; }
    bool TimedOut() const { return m_uTimeoutMs && ElapsedMs() >= m_uTimeoutMs; }

    // Whether this folder is the complete client: the marker is there and the
    // index is gone, as completion leaves them. A marker beside an index is
    // left over; that index still has files to fetch.
    static bool Complete()
    {
        return IsMiniClientDownloadComplete() && g_pSetting &&
               !XOsPathFileExists(g_pSetting->m_strIndexFile.c_str());
    }

    // Whether the running downloader has made the client complete.
    static bool Completed() { return IsDownloaderStopped() && Complete(); }

    // Why waiting must end: XDL_EXIT_OK while it may go on.
    int WaitStatus() const
    {
        if (XdlInterrupted())
            return XDL_EXIT_INTERRUPTED;
        if (TimedOut())
            return XDL_EXIT_TIMEOUT;
        if (IsDownloaderStopped() && !Complete())
            return XDL_EXIT_STOPPED;
        return XDL_EXIT_OK;
    }

    // Whether the index lists the file with a block: only then can it ever
    // be read.
    static bool Readable(const XWString& strPath)
    {
        return IsRemoteFileStorable(strPath.c_str()) != 0;
    }

    // One try at the file: a reader over it, or null after recording the miss.
    static IFileReader* TryOpen(const XWString& strPath) { return CreateRemoteFileReader(strPath.c_str()); }

    // Reads a reader's file whole into rData; 1 when every byte came.
    static int ReadWhole(IFileReader* piReader, std::vector<unsigned char>& rData)
    {
        unsigned int uSize = 0;
        unsigned int uRead = 0;
        if (!piReader->GetSize(&uSize))
            return 0;
        rData.resize(uSize);
        while (uRead < uSize)
        {
            unsigned int uCount = piReader->Read(rData.data() + uRead, uSize - uRead);
            if (uCount == 0)
                return 0;
            uRead += uCount;
        }
        return 1;
    }

private:
    XdlSession(const XdlSession&);
    XdlSession& operator=(const XdlSession&);

    XDownloader* m_pDownloader;
    unsigned int m_uStartTick;
    unsigned long long m_uTimeoutMs;
};

#endif
