// A game built in Microsoft's ABI, as its compiler builds it: clang in
// i686-pc-windows-msvc mode compiles this against the SDK's include/ alone,
// lld-link links it against the SDK's DownloaderX86.lib and a kernel32
// import library. No C run-time library, no standard library: its own entry
// point, kernel32 for the console and the clock.
//   ms_host [SECONDS]   waits at most SECONDS (default 120) for completion
// In the current folder (a micro client) it sets up, asks for every file of
// the index (every other name with backslashes), waits for completion, then
// reads every file through its reader's table and prints a line each:
//   "<crc32, 8 hex digits> <size> <stamp, 16 hex digits> <path in UTF-8>"
// then "complete". Exit code 0 on success, 1 when something failed (said on
// stderr).
#include "DownloaderX86.h"

// ------------------------------------------------------------ kernel32
extern "C"
{
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long uStdHandle);
__declspec(dllimport) int __stdcall WriteFile(void* hFile, const void* pvBuffer, unsigned long uBytes,
                                              unsigned long* puWritten, void* pOverlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long uMilliseconds);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int uExitCode);
__declspec(dllimport) wchar_t* __stdcall GetCommandLineW();
__declspec(dllimport) int __stdcall WideCharToMultiByte(unsigned int uCodePage, unsigned long uFlags,
                                                        const wchar_t* pszWide, int nWide, char* pszNarrow,
                                                        int nNarrow, const char* pszDefault, int* pbUsedDefault);

// The compiler may call these for copies and fills.
void* __cdecl memcpy(void* pvTo, const void* pvFrom, size_t uSize)
{
    unsigned char* pbyTo = (unsigned char*)pvTo;
    const unsigned char* pbyFrom = (const unsigned char*)pvFrom;
    while (uSize--)
        *pbyTo++ = *pbyFrom++;
    return pvTo;
}

void* __cdecl memset(void* pvTo, int nValue, size_t uSize)
{
    unsigned char* pbyTo = (unsigned char*)pvTo;
    while (uSize--)
        *pbyTo++ = (unsigned char)nValue;
    return pvTo;
}
}

// The exported constructor as the game's compiler calls it, to see what it
// returns: the object in ECX, the object back in EAX.
typedef XDownloader*(__thiscall* XConstructor)(void* pvThis);
extern "C" void* const g_pfnImportedConstructor __asm__("__imp_??0XDownloader@@QAE@XZ");

static_assert(sizeof(XDownloader) == 8, "XDownloader is the lock handle and the thread handle");
static_assert(sizeof(wchar_t) == 2 && sizeof(QZWCHAR) == 2, "wide text is UTF-16");

namespace
{
const unsigned long STD_OUTPUT = (unsigned long)-11;
const unsigned long STD_ERROR = (unsigned long)-12;
const unsigned int CP_UTF8_PAGE = 65001;
const unsigned int GUARD_WORD = 0x5AFEC0DEu;
const int MAX_FILES = 512;
const int MAX_PATH_CHARS = 512;
const int READ_PIECE = 7919;

// ------------------------------------------------------------ output
struct XLine
{
    char szText[1536];
    int nLength;
};

void Add(XLine* pLine, const char* pszText)
{
    while (*pszText && pLine->nLength < (int)sizeof(pLine->szText) - 2)
        pLine->szText[pLine->nLength++] = *pszText++;
}

void AddHex(XLine* pLine, unsigned long long uValue, int nDigits)
{
    char szDigits[17];
    for (int i = nDigits - 1; i >= 0; --i)
    {
        szDigits[i] = "0123456789abcdef"[uValue & 15];
        uValue >>= 4;
    }
    szDigits[nDigits] = 0;
    Add(pLine, szDigits);
}

void AddNumber(XLine* pLine, unsigned int uValue)
{
    char szDigits[12];
    int n = 11;
    szDigits[n] = 0;
    do
    {
        szDigits[--n] = (char)('0' + uValue % 10);
        uValue /= 10;
    } while (uValue);
    Add(pLine, szDigits + n);
}

void AddWide(XLine* pLine, const wchar_t* pszText)
{
    int nRoom = (int)sizeof(pLine->szText) - 2 - pLine->nLength;
    int nBytes = WideCharToMultiByte(CP_UTF8_PAGE, 0, pszText, -1, pLine->szText + pLine->nLength, nRoom, 0, 0);
    if (nBytes > 0)
        pLine->nLength += nBytes - 1;
}

void Write(unsigned long uStd, XLine* pLine)
{
    pLine->szText[pLine->nLength++] = '\n';
    unsigned long uWritten = 0;
    WriteFile(GetStdHandle(uStd), pLine->szText, (unsigned long)pLine->nLength, &uWritten, 0);
    pLine->nLength = 0;
}

bool Fail(const char* pszWhat)
{
    XLine Line = {};
    Add(&Line, "ms_host: ");
    Add(&Line, pszWhat);
    Write(STD_ERROR, &Line);
    return false;
}

// ------------------------------------------------------------ CRC32
unsigned int g_uCrcTable[256];

void MakeCrcTable()
{
    for (unsigned int n = 0; n < 256; ++n)
    {
        unsigned int c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        g_uCrcTable[n] = c;
    }
}

unsigned int UpdateCrc(unsigned int uCrc, const unsigned char* pbyData, unsigned int uSize)
{
    uCrc = ~uCrc;
    while (uSize--)
        uCrc = g_uCrcTable[(uCrc ^ *pbyData++) & 0xFF] ^ (uCrc >> 8);
    return ~uCrc;
}

// ------------------------------------------------------------ the index's files
struct XPaths
{
    wchar_t wszPath[MAX_FILES][MAX_PATH_CHARS];
    int nCount;
    bool bOverflow;
};

XPaths g_Paths;
unsigned char g_byBuffer[READ_PIECE];

int __cdecl CollectPath(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, void* pvContext)
{
    XPaths* pPaths = (XPaths*)pvContext;
    if (pPaths->nCount == MAX_FILES)
    {
        pPaths->bOverflow = true;
        return 0;
    }
    wchar_t* pszTo = pPaths->wszPath[pPaths->nCount++];
    int n = 0;
    while (pszFullPath[n] && n < MAX_PATH_CHARS - 1)
    {
        pszTo[n] = pszFullPath[n];
        ++n;
    }
    pszTo[n] = 0;
    if (pszFullPath[n])
        pPaths->bOverflow = true;
    return 1;
}

// The name as the game asks for it: every other file with Windows'
// separators.
void GameName(int nFile, wchar_t* pszName)
{
    const wchar_t* pszPath = g_Paths.wszPath[nFile];
    int n = 0;
    for (; pszPath[n]; ++n)
        pszName[n] = (nFile % 2 && pszPath[n] == L'/') ? L'\\' : pszPath[n];
    pszName[n] = 0;
}

// Reads the file whole through the reader's table, in pieces, and prints
// its line.
bool ReadThroughReader(IFileReader* piReader, const wchar_t* pszPath)
{
    unsigned int uSize = 0;
    if (!piReader->GetSize(&uSize))
        return Fail("GetSize failed");
    if (!piReader->Seek(0) || piReader->GetPosition() != 0)
        return Fail("Seek(0) failed");
    unsigned int uCrc = 0;
    unsigned int uTotal = 0;
    for (;;)
    {
        unsigned int uRead = piReader->Read(g_byBuffer, READ_PIECE);
        if (uRead == 0)
            break;
        uCrc = UpdateCrc(uCrc, g_byBuffer, uRead);
        uTotal += uRead;
        if (piReader->GetPosition() != uTotal)
            return Fail("the position does not follow the reads");
    }
    if (uTotal != uSize)
        return Fail("the reads do not add up to the size");
    unsigned long long uStamp = piReader->GetStamp();

    XLine Line = {};
    AddHex(&Line, uCrc, 8);
    Add(&Line, " ");
    AddNumber(&Line, uSize);
    Add(&Line, " ");
    AddHex(&Line, uStamp, 16);
    Add(&Line, " ");
    AddWide(&Line, pszPath);
    Write(STD_OUTPUT, &Line);
    return true;
}

int SecondsFromCommandLine()
{
    // The last word of the command line when it is a number.
    const wchar_t* pszLine = GetCommandLineW();
    const wchar_t* pszWord = pszLine;
    for (const wchar_t* p = pszLine; *p; ++p)
        if (*p == L' ')
            pszWord = p + 1;
    int nSeconds = 0;
    for (const wchar_t* p = pszWord; *p; ++p)
    {
        if (*p < L'0' || *p > L'9')
            return 120;
        nSeconds = nSeconds * 10 + (*p - L'0');
    }
    return nSeconds > 0 ? nSeconds : 120;
}

// The game's storage of the exported class, with a guard behind it that the
// library must not touch: the object is 8 bytes.
struct XGuardedDownloader
{
    alignas(8) unsigned char byObject[sizeof(XDownloader)];
    unsigned int uGuard[4];
};

XGuardedDownloader g_Storage;

bool GuardIntact()
{
    for (int i = 0; i < 4; ++i)
        if (g_Storage.uGuard[i] != GUARD_WORD + (unsigned int)i)
            return Fail("the library wrote behind the 8 bytes of XDownloader");
    return true;
}

// The first member is the lock handle: INVALID_HANDLE_VALUE while not held.
void* LockHandle()
{
    return *(void**)g_Storage.byObject;
}

bool Run()
{
    int nSeconds = SecondsFromCommandLine();
    for (int i = 0; i < 4; ++i)
        g_Storage.uGuard[i] = GUARD_WORD + (unsigned int)i;

    if (IsMiniClientDownloadComplete() != 0)
        return Fail("the client is complete already");
    if (MiniClientSetup() != 1)
        return Fail("MiniClientSetup failed");
    XConstructor pfnConstruct = (XConstructor)g_pfnImportedConstructor;
    XDownloader* pDownloader = pfnConstruct(g_Storage.byObject);
    if ((void*)pDownloader != (void*)g_Storage.byObject)
        return Fail("the constructor does not return the object");
    if (LockHandle() != (void*)(long)-1)
        return Fail("a new XDownloader's first member is not an invalid handle");
    if (!GuardIntact())
        return false;

    int nSetup = pDownloader->Setup();
    if (nSetup != 1)
        return Fail("XDownloader::Setup did not return 1");
    if (LockHandle() == (void*)(long)-1 || LockHandle() == 0)
        return Fail("the running XDownloader's first member is not the lock handle");
    if (!GuardIntact())
        return false;
    // The index file and the cache package, which the set-up opened.
    if (IsMiniClient() != 1)
        return Fail("IsMiniClient is not 1 in a micro client");

    TraverseRemoteDir(nullptr, CollectPath, &g_Paths, 0);
    if (g_Paths.nCount == 0 || g_Paths.bOverflow)
        return Fail("TraverseRemoteDir gave no files or more than this host holds");

    static wchar_t wszName[MAX_PATH_CHARS];
    // Asked for once: the first request queues the download.
    for (int i = 0; i < g_Paths.nCount; ++i)
    {
        GameName(i, wszName);
        IFileReader* piReader = CreateRemoteFileReader(wszName);
        if (piReader)
            piReader->Release();
    }
    SetMaxDownloadSpeed(0xFFFFFFFFu);

    for (int nWaited = 0; !IsMiniClientDownloadComplete(); nWaited += 100)
    {
        if (nWaited >= nSeconds * 1000)
            return Fail("not complete in time");
        Sleep(100);
    }

    for (int i = 0; i < g_Paths.nCount; ++i)
    {
        GameName(i, wszName);
        IFileReader* piReader = CreateRemoteFileReader(wszName);
        if (!piReader)
            return Fail("no reader for a file of the complete client");
        bool bRead = ReadThroughReader(piReader, g_Paths.wszPath[i]);
        unsigned long uRefs = piReader->Release();
        if (!bRead)
            return false;
        if (uRefs != 0)
            return Fail("the last Release of a reader does not answer 0");
    }

    pDownloader->Clear();
    if (LockHandle() != (void*)(long)-1)
        return Fail("XDownloader::Clear kept the lock handle");
    pDownloader->~XDownloader();
    if (!GuardIntact())
        return false;

    {
        // Copy assignment: member-wise, the reference to the object back.
        XDownloader First;
        XDownloader Second;
        XDownloader* pAssigned = &(Second = First);
        if (pAssigned != &Second)
            return Fail("the copy assignment does not return the object");
    }

    MiniClientClear();
    if (!GuardIntact())
        return false;
    XLine Line = {};
    Add(&Line, "complete");
    Write(STD_OUTPUT, &Line);
    return true;
}
}  // namespace

extern "C" void __cdecl HostMain()
{
    MakeCrcTable();
    ExitProcess(Run() ? 0 : 1);
}
