// DownloaderX86: what a game includes to use the on-demand downloader. It
// needs only the compiler's own headers (and C++11), and brings in none of
// the system's: a game may include <windows.h> before or after it.
//
// Calling order: MiniClientSetup; construct an XDownloader and call Setup;
// while Setup returned 1, the file functions and the speed functions from
// any thread (every reader ends with Release); XDownloader::Clear (the
// destructor calls it); MiniClientClear. IsMiniClientDownloadComplete works
// at any time. A call outside this order, also from another thread while
// Setup or Clear runs, answers as after Clear (null, 0, nothing queued; a
// reader reads 0 bytes) and never crashes or hangs.
//
// On 32-bit Windows: free functions __cdecl, members __thiscall, interfaces
// __stdcall; XDownloader is 8 bytes, the lock handle first.
#ifndef DOWNLOADERX86_H
#define DOWNLOADERX86_H

#include "IFileReader.h"
#include "QZTypes.h"
#include "XThread.h"

// Import/export of the downloader library (DownloaderX86).
#if defined(QZ_BUILDING_DOWNLOADER)
#define QZ_DOWNLOADER_API QZ_DLL_EXPORT
#else
#define QZ_DOWNLOADER_API QZ_DLL_IMPORT
#endif

class QZ_DOWNLOADER_API XDownloader
{
public:
    XDownloader();
    ~XDownloader();
    // Exported, so that a copy needs nothing but this library; copies share
    // the lock handle and the worker's thread handle.
    XDownloader(const XDownloader& rOther);
    XDownloader& operator=(const XDownloader& rOther);

    // 1: running; 2: another instance holds the lock; 0: set-up failed.
    int Setup();
    void Clear();

private:
    void Run();
    static void QZ_CDECL ThreadFunction(void* pvParam);

    void* m_hLockFile;  // the lock file "Lock"; INVALID_HANDLE_VALUE while not held
    XThread m_Thread;
};

// Reads "downloader.ini" into new settings; 1, also without the file.
QZ_DOWNLOADER_API int QZ_CDECL MiniClientSetup();
QZ_DOWNLOADER_API void QZ_CDECL MiniClientClear();
// 1 when the index file and the cache package both exist.
QZ_DOWNLOADER_API int QZ_CDECL IsMiniClient();
// 1 once the client is complete ("miniclient.ini" exists).
QZ_DOWNLOADER_API int QZ_CDECL IsMiniClientDownloadComplete();
// A reader when the cache package holds the file; otherwise null, and the
// file is queued for download when the index lists it.
QZ_DOWNLOADER_API IFileReader* QZ_CDECL CreateRemoteFileReader(const QZWCHAR* pszFileName);
QZ_DOWNLOADER_API void QZ_CDECL PreloadFile(const QZWCHAR* pszFileName);
QZ_DOWNLOADER_API void QZ_CDECL ClearPreloadList();
QZ_DOWNLOADER_API int QZ_CDECL IsPreloadListEmpty();
QZ_DOWNLOADER_API void QZ_CDECL ExcludeFile(const QZWCHAR* pszFileName);
QZ_DOWNLOADER_API void QZ_CDECL ClearExcludedList();
// Calls pfnCallback for every file of the index under pszPath (null: all).
QZ_DOWNLOADER_API void QZ_CDECL TraverseRemoteDir(const QZWCHAR* pszPath, XRemoteDirCallback pfnCallback,
                                                  void* pvContext, int nReserved);
// Bytes received in the current 1000 ms window.
QZ_DOWNLOADER_API unsigned int QZ_CDECL GetDownloadSpeed();
// Bytes per 1000 ms; 0xFFFFFFFF (the default) for no limit.
QZ_DOWNLOADER_API void QZ_CDECL SetMaxDownloadSpeed(unsigned int uMaxSpeed);

// Beyond the game's table, for tools.
// The files of the index that can be stored, and how many of them the cache
// package holds; 0 (both counts 0) while no downloader is set up.
QZ_DOWNLOADER_API int QZ_CDECL GetMiniClientFileCounts(int* pnPresent, int* pnTotal);
// 1 once the worker has stopped by itself (completion or a disk error).
QZ_DOWNLOADER_API int QZ_CDECL IsDownloaderStopped();
// 1 when the index lists the file with a block and a lookup reaches it: only
// such a file can ever be stored and read. 0 while no downloader is set up.
QZ_DOWNLOADER_API int QZ_CDECL IsRemoteFileStorable(const QZWCHAR* pszFileName);

#endif
