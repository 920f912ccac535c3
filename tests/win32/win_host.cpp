// A game's view of DownloaderX86.dll: loads it with LoadLibraryW, finds every
// export by its decorated name with GetProcAddress, and drives one micro
// client in the current folder to completion.
//   win_host [SECONDS]   waits at most SECONDS (default 120) for completion
// Output, one line per file of the index, read back through IFileReader:
//   "<crc32, 8 hex digits> <size> <path in UTF-8>"
// then "complete". Exit code 0 on success, 1 when something failed (said on
// stderr), 2 for a wrong command line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include <windows.h>
#include <zlib.h>

#include "Downloader.h"
#include "IFileReader.h"

// The layout a game compiles against: the lock handle and the thread
// handle, nothing of a C++ library's.
static_assert(sizeof(XDownloader) == 2 * sizeof(void*), "XDownloader holds two handles");
static_assert(sizeof(XThread) == sizeof(void*), "XThread holds one handle");

// The interfaces that the game calls through their tables use the COM
// calling convention.
static_assert(std::is_same<decltype(&IFileReader::GetSize), int (__stdcall IFileReader::*)(unsigned int*)>::value,
              "IFileReader uses __stdcall");
static_assert(std::is_same<decltype(&IFileReader::Release), ULONG (__stdcall IUnknown::*)()>::value,
              "IUnknown uses __stdcall");

namespace
{
// The exports as GCC names them (the DLL has Microsoft's names too,
// "?MiniClientSetup@@YAHXZ", ...: msabi/ms_host.cpp links to those).
typedef int (*XIntFunction)();
typedef void (*XVoidFunction)();
typedef IFileReader* (*XCreateReader)(const wchar_t*);
typedef void (*XPathFunction)(const wchar_t*);
typedef void (*XTraverse)(const wchar_t*, XRemoteDirCallback, void*, int);
typedef unsigned int (*XGetSpeed)();
typedef void (*XSetSpeed)(unsigned int);
// Members of XDownloader: thiscall, the object in ECX.
typedef void(__thiscall* XMember)(void*);
typedef int(__thiscall* XIntMember)(void*);

struct XExports
{
    XIntFunction pfnMiniClientSetup;
    XVoidFunction pfnMiniClientClear;
    XIntFunction pfnIsMiniClient;
    XIntFunction pfnIsMiniClientDownloadComplete;
    XCreateReader pfnCreateRemoteFileReader;
    XPathFunction pfnPreloadFile;
    XIntFunction pfnIsPreloadListEmpty;
    XTraverse pfnTraverseRemoteDir;
    XGetSpeed pfnGetDownloadSpeed;
    XSetSpeed pfnSetMaxDownloadSpeed;
    XMember pfnConstruct;
    XMember pfnDestruct;
    XIntMember pfnSetup;
    XMember pfnClear;
};

template <class TFunction>
bool Find(HMODULE hLibrary, const char* pszName, TFunction* ppfnFunction)
{
    *ppfnFunction = (TFunction)(void*)GetProcAddress(hLibrary, pszName);
    if (!*ppfnFunction)
        fprintf(stderr, "win_host: DownloaderX86.dll does not export %s\n", pszName);
    return *ppfnFunction != nullptr;
}

bool FindExports(HMODULE hLibrary, XExports* pExports)
{
    bool bOk = true;
    bOk &= Find(hLibrary, "_Z15MiniClientSetupv", &pExports->pfnMiniClientSetup);
    bOk &= Find(hLibrary, "_Z15MiniClientClearv", &pExports->pfnMiniClientClear);
    bOk &= Find(hLibrary, "_Z12IsMiniClientv", &pExports->pfnIsMiniClient);
    bOk &= Find(hLibrary, "_Z28IsMiniClientDownloadCompletev", &pExports->pfnIsMiniClientDownloadComplete);
    bOk &= Find(hLibrary, "_Z22CreateRemoteFileReaderPKw", &pExports->pfnCreateRemoteFileReader);
    bOk &= Find(hLibrary, "_Z11PreloadFilePKw", &pExports->pfnPreloadFile);
    bOk &= Find(hLibrary, "_Z18IsPreloadListEmptyv", &pExports->pfnIsPreloadListEmpty);
    bOk &= Find(hLibrary, "_Z17TraverseRemoteDirPKwPFiS0_S0_PvES1_i", &pExports->pfnTraverseRemoteDir);
    bOk &= Find(hLibrary, "_Z16GetDownloadSpeedv", &pExports->pfnGetDownloadSpeed);
    bOk &= Find(hLibrary, "_Z19SetMaxDownloadSpeedj", &pExports->pfnSetMaxDownloadSpeed);
    bOk &= Find(hLibrary, "_ZN11XDownloaderC1Ev", &pExports->pfnConstruct);
    bOk &= Find(hLibrary, "_ZN11XDownloaderD1Ev", &pExports->pfnDestruct);
    bOk &= Find(hLibrary, "_ZN11XDownloader5SetupEv", &pExports->pfnSetup);
    bOk &= Find(hLibrary, "_ZN11XDownloader5ClearEv", &pExports->pfnClear);
    return bOk;
}

std::string Utf8(const wchar_t* pszText)
{
    int nLength = WideCharToMultiByte(CP_UTF8, 0, pszText, -1, nullptr, 0, nullptr, nullptr);
    std::string strText(nLength > 0 ? (size_t)nLength : 1, '\0');
    if (nLength > 0)
        WideCharToMultiByte(CP_UTF8, 0, pszText, -1, &strText[0], nLength, nullptr, nullptr);
    strText.resize(strlen(strText.c_str()));
    return strText;
}

int CollectPath(const wchar_t* pszFullPath, const wchar_t* pszName, void* pvContext)
{
    ((std::vector<std::wstring>*)pvContext)->push_back(pszFullPath);
    return 1;
}

// Reads the file whole through the reader's table, in pieces, as a game
// does; false when the reader disagrees with itself.
bool ReadThroughReader(IFileReader* piReader, unsigned int* puSize, unsigned int* puCrc)
{
    unsigned int uSize = 0;
    if (!piReader->GetSize(&uSize))
        return false;
    std::vector<unsigned char> Buffer(7919);
    unsigned long uCrc = crc32(0, nullptr, 0);
    unsigned int uTotal = 0;
    for (;;)
    {
        unsigned int uRead = piReader->Read(Buffer.data(), (unsigned int)Buffer.size());
        if (uRead == 0)
            break;
        uCrc = crc32(uCrc, Buffer.data(), uRead);
        uTotal += uRead;
        if (piReader->GetPosition() != uTotal)
            return false;
    }
    *puSize = uSize;
    *puCrc = (unsigned int)uCrc;
    return uTotal == uSize;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2)
    {
        fprintf(stderr, "usage: win_host [SECONDS]\n");
        return 2;
    }
    int nSeconds = argc == 2 ? atoi(argv[1]) : 120;
    int nExitCode = 1;
    XExports Exports;
    // Storage of the exported class, as a game that includes its header
    // reserves it; constructed and destroyed through the exports.
    alignas(XDownloader) unsigned char byDownloader[sizeof(XDownloader)];
    memset(byDownloader, 0, sizeof(byDownloader));
    bool bConstructed = false;
    bool bConfigured = false;
    std::vector<std::wstring> Paths;

    HMODULE hLibrary = LoadLibraryW(L"DownloaderX86.dll");
    if (!hLibrary)
    {
        fprintf(stderr, "win_host: cannot load DownloaderX86.dll (error %lu)\n", GetLastError());
        return 1;
    }
    if (!FindExports(hLibrary, &Exports))
        goto Exit0;

    if (Exports.pfnIsMiniClientDownloadComplete() != 0)
    {
        fprintf(stderr, "win_host: the client is complete already\n");
        goto Exit0;
    }
    if (Exports.pfnMiniClientSetup() != 1)
    {
        fprintf(stderr, "win_host: MiniClientSetup failed\n");
        goto Exit0;
    }
    bConfigured = true;

    Exports.pfnConstruct(byDownloader);
    bConstructed = true;
    {
        int nSetup = Exports.pfnSetup(byDownloader);
        if (nSetup != 1)
        {
            fprintf(stderr, "win_host: XDownloader::Setup returned %d\n", nSetup);
            goto Exit0;
        }
    }

    Exports.pfnTraverseRemoteDir(nullptr, CollectPath, &Paths, 0);
    if (Paths.empty())
    {
        fprintf(stderr, "win_host: the index lists no file\n");
        goto Exit0;
    }
    // Asked for once: the first request queues the download.
    for (const std::wstring& strPath : Paths)
    {
        IFileReader* piReader = Exports.pfnCreateRemoteFileReader(strPath.c_str());
        if (piReader)
            piReader->Release();
    }
    Exports.pfnSetMaxDownloadSpeed(0xFFFFFFFFu);

    for (int nWaited = 0; !Exports.pfnIsMiniClientDownloadComplete(); nWaited += 100)
    {
        if (nWaited >= nSeconds * 1000)
        {
            fprintf(stderr, "win_host: not complete after %d s\n", nSeconds);
            goto Exit0;
        }
        Sleep(100);
    }

    // Complete: every file reads back from the cache package.
    for (const std::wstring& strPath : Paths)
    {
        IFileReader* piReader = Exports.pfnCreateRemoteFileReader(strPath.c_str());
        if (!piReader)
        {
            fprintf(stderr, "win_host: no reader for %s\n", Utf8(strPath.c_str()).c_str());
            goto Exit0;
        }
        unsigned int uSize = 0, uCrc = 0;
        bool bRead = ReadThroughReader(piReader, &uSize, &uCrc);
        ULONG uRefs = piReader->Release();
        if (!bRead || uRefs != 0)
        {
            fprintf(stderr, "win_host: reading %s through its reader failed\n", Utf8(strPath.c_str()).c_str());
            goto Exit0;
        }
        printf("%08x %u %s\n", uCrc, uSize, Utf8(strPath.c_str()).c_str());
    }
    printf("complete\n");
    nExitCode = 0;

Exit0:
    if (bConstructed)
    {
        Exports.pfnClear(byDownloader);
        Exports.pfnDestruct(byDownloader);
    }
    if (bConfigured)
        Exports.pfnMiniClientClear();
    fflush(stdout);
    FreeLibrary(hLibrary);
    return nExitCode;
}
