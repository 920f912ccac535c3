// The downloader's configuration and the worker loop's stop flag.
#ifndef SETTING_H
#define SETTING_H

#include <atomic>

#include "QZTypes.h"

// Downloads in flight that each lane may start up to, and the files that
// the idle lane takes from the index at a time.
#define SETTING_MAX_REQUEST_DOWNLOADS 5
#define SETTING_MAX_PRELOAD_DOWNLOADS 4
#define SETTING_MAX_IDLE_DOWNLOADS 2
#define SETTING_IDLE_BATCH_SIZE 32

class XSetting
{
public:
    XSetting();
    ~XSetting();

    // Splits an http or https URL into host, port (80 or 443 when it names
    // none), path and whether it is https. On failure all four keep their
    // values.
    void ParseHttpUrl(const QZWCHAR* pszUrl, XWString& strHost, int& nPort, XWString& strPath, int& bTls);

    std::atomic<int32_t> m_bExitFlag;
    int m_bEnableIdleDownload;
    int m_bEnableDebug;
    XWString m_strIndexFile;
    XWString m_strCacheIndexFile;
    XWString m_strFileHost;
    int m_nFilePort;
    int m_bFileTls;
    XWString m_strFileUrlPath;
    XWString m_strReportHost;
    int m_nReportPort;
    int m_bReportTls;
    XWString m_strReportUrlPath;
    int m_nMaxRequestDownloads;
    int m_nMaxPreloadDownloads;
    int m_nMaxIdleDownloads;
    int m_nIdleBatchSize;
};

// Reads "downloader.ini" into *g_pSetting; 1 when the file was opened.
int LoadSetting();

// The built-in server URLs (their host names are build settings).
extern const QZWCHAR g_wszDefaultFileUrl[];
extern const QZWCHAR g_wszDefaultReportUrl[];

#endif
