// xdl pack list|cat|verify: look into a cache package. The package is
// opened read-only at its last saved state, so this is safe beside a
// running downloader. verify --repair opens it for writing, in the game's
// folder while no downloader runs there.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>


#include "Downloader.h"
#include "FileIndex.h"
#include "QZPackageExt.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "XOs.h"
#include "XOsFile.h"
#include "Xdl.h"

namespace
{
// Exit status when the command could not run at all.
const int EXIT_TROUBLE = 2;
const unsigned int READ_CHUNK = 64 * 1024;

const char s_szUsage[] =
    "usage: xdl pack list PACKAGE\n"
    "       xdl pack cat PACKAGE NAME\n"
    "       xdl pack verify PACKAGE INDEX\n"
    "       xdl pack verify --repair INDEX   (in the game's folder)\n";

IFilePackage* OpenPackage(const char* pszPath)
{
    XT2W Path(pszPath, XENCODE_UTF8);
    IFilePackage* piPackage = QZ_OpenPackageReadOnly(Path);
    if (!piPackage)
        fprintf(stderr, "xdl pack: cannot open the package '%s': %s\n", pszPath, strerror(errno));
    return piPackage;
}

std::string Narrow(const QZWCHAR* pszName)
{
    // Names go out as the bytes they came in as.
    return XW2T(pszName, XENCODE_UTF8_RAW).c_str();
}

int CollectName(const QZWCHAR* pszName, const QZWCHAR*, int, void* pvContext)
{
    ((std::vector<XWString>*)pvContext)->push_back(pszName);
    return 1;
}

int ListMain(IFilePackage* piPackage)
{
    std::vector<XWString> Names;
    piPackage->EnumFiles(CollectName, &Names, 0);
    for (const XWString& strName : Names)
    {
        int nIndex = piPackage->FindFile(strName.c_str());
        unsigned int uLength = 0;
        if (nIndex == -1 || !piPackage->GetFileLength(&uLength, nIndex))
        {
            fprintf(stderr, "xdl pack: cannot read the entry of '%s'\n", Narrow(strName.c_str()).c_str());
            return EXIT_TROUBLE;
        }
        printf("%" PRIu64 "\t%u\t%s\n", piPackage->GetFileStamp(nIndex), uLength, Narrow(strName.c_str()).c_str());
    }
    return 0;
}

// Hands the stored bytes of a file to Sink chunk by chunk; 1 when all of
// them were read and taken.
template <typename TSink>
int ReadWhole(IFilePackage* piPackage, int nIndex, TSink Sink)
{
    unsigned int uLength = 0;
    if (!piPackage->GetFileLength(&uLength, nIndex))
        return 0;
    std::vector<unsigned char> Buffer(uLength < READ_CHUNK ? uLength : READ_CHUNK);
    unsigned int uOffset = 0;
    while (uOffset < uLength)
    {
        unsigned int uWant = uLength - uOffset < READ_CHUNK ? uLength - uOffset : READ_CHUNK;
        unsigned int uRead = piPackage->ReadFileData(Buffer.data(), uWant, nIndex, uOffset);
        if (uRead == 0 || uRead > uWant)
            return 0;
        if (!Sink(Buffer.data(), uRead))
            return 0;
        uOffset += uRead;
    }
    return 1;
}

int CatMain(IFilePackage* piPackage, const char* pszName)
{
    XT2W Name(pszName, XENCODE_UTF8_RAW);
    int nIndex = piPackage->FindFile(Name);
    if (nIndex == -1)
    {
        fprintf(stderr, "xdl pack: '%s' is not stored\n", pszName);
        return 1;
    }
    XOsSetBinaryMode(stdout);
    int bOk = ReadWhole(piPackage, nIndex, [](const unsigned char* pbyData, unsigned int uSize) {
        return fwrite(pbyData, 1, uSize, stdout) == uSize;
    });
    if (fflush(stdout) != 0)
        bOk = 0;
    if (!bOk)
    {
        fprintf(stderr, "xdl pack: cannot read '%s'\n", pszName);
        return EXIT_TROUBLE;
    }
    return 0;
}

struct XIndexedFile
{
    XWString strPath;
    int nFileIndex;
};

int CollectIndexed(const QZWCHAR* pszFullPath, const QZWCHAR*, int nFileIndex, void* pvContext)
{
    ((std::vector<XIndexedFile>*)pvContext)->push_back(XIndexedFile{pszFullPath, nFileIndex});
    return 1;
}

enum XVerdict
{
    VERDICT_OK,
    VERDICT_MISSING,
    VERDICT_OUTDATED,
    VERDICT_CORRUPT,
};

// What the package holds of one indexed file, printed as a line unless it
// is as the index says.
XVerdict CheckFile(IFilePackage* piPackage, const XIndexedFile& File, const XIndexBlock* pBlock)
{
    std::string strPath = Narrow(File.strPath.c_str());
    int nIndex = piPackage->FindFile(File.strPath.c_str());
    if (nIndex == -1)
    {
        printf("missing\t%s\n", strPath.c_str());
        return VERDICT_MISSING;
    }
    uint64_t uStamp = piPackage->GetFileStamp(nIndex);
    if ((uint32_t)uStamp != pBlock->uStamp)
    {
        printf("outdated\t%s\tstamp %" PRIu64 ", index %u\n", strPath.c_str(), uStamp, pBlock->uStamp);
        return VERDICT_OUTDATED;
    }
    unsigned int uCrc = 0;
    int bRead = ReadWhole(piPackage, nIndex, [&uCrc](const unsigned char* pbyData, unsigned int uSize) {
        uCrc = QZ_CRC32(uCrc, pbyData, uSize);
        return true;
    });
    if (!bRead)
    {
        printf("corrupt\t%s\tunreadable\n", strPath.c_str());
        return VERDICT_CORRUPT;
    }
    if (uCrc != pBlock->uCrc)
    {
        printf("corrupt\t%s\tcrc %08x, index %08x\n", strPath.c_str(), uCrc, pBlock->uCrc);
        return VERDICT_CORRUPT;
    }
    return VERDICT_OK;
}

struct XVerifyResult
{
    unsigned int uCount[4] = {0, 0, 0, 0};
    // The stored files that do not match the index: outdated or corrupt.
    std::vector<XWString> BadFiles;
};

// Checks every file of the index that has a block and prints the verdicts
// and their count; 0 when the index cannot be loaded.
int VerifyAll(IFilePackage* piPackage, const char* pszIndex, XVerifyResult* pResult)
{
    XFileIndex* pIndex = new XFileIndex();
    std::vector<XIndexedFile> Files;

    if (!pIndex->Load(XT2W(pszIndex, XENCODE_UTF8)))
    {
        fprintf(stderr, "xdl pack: cannot load the index file '%s'\n", pszIndex);
        delete pIndex;
        return 0;
    }
    pIndex->m_RootFolder.Traverse(CollectIndexed, &Files, QZW(""));
    for (const XIndexedFile& File : Files)
    {
        // Files without a block are never downloaded: nothing to check.
        const XIndexBlock* pBlock = pIndex->GetBlock(File.nFileIndex);
        if (!pBlock)
            continue;
        XVerdict eVerdict = CheckFile(piPackage, File, pBlock);
        pResult->uCount[eVerdict]++;
        if (eVerdict == VERDICT_OUTDATED || eVerdict == VERDICT_CORRUPT)
            pResult->BadFiles.push_back(File.strPath);
    }
    const unsigned int* puCount = pResult->uCount;
    printf("%u indexed files: %u ok, %u missing, %u outdated, %u corrupt\n",
           puCount[VERDICT_OK] + puCount[VERDICT_MISSING] + puCount[VERDICT_OUTDATED] + puCount[VERDICT_CORRUPT],
           puCount[VERDICT_OK], puCount[VERDICT_MISSING], puCount[VERDICT_OUTDATED], puCount[VERDICT_CORRUPT]);
    delete pIndex;
    return 1;
}

int VerifyMain(IFilePackage* piPackage, const char* pszIndex)
{
    XVerifyResult Result;
    if (!VerifyAll(piPackage, pszIndex, &Result))
        return EXIT_TROUBLE;
    return Result.uCount[VERDICT_CORRUPT] ? 1 : 0;
}

// ------------------------------------------------------------------ repair

// Copies the file at pszFrom (UTF-8) over pszTo through a temporary file
// beside it, so that pszTo is the old file or the whole new one, never a
// part; the copy is on the disk when this returns 1.
int CopyDurably(const char* pszFrom, const XWString& strTo)
{
    int nResult = 0;
    XWString strTemp = strTo + QZW(".tmp");
    XOS_FILE hFrom = XOsFileOpen(XT2W(pszFrom, XENCODE_UTF8), XOS_FILE_READ);
    XOS_FILE hTo = XOS_INVALID_FILE;
    std::vector<unsigned char> Buffer(READ_CHUNK);
    uint64_t uOffset = 0;
    size_t uRead = 0;

    if (hFrom == XOS_INVALID_FILE)
        goto Exit0;
    hTo = XOsFileOpen(strTemp.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_TRUNCATE);
    if (hTo == XOS_INVALID_FILE)
        goto Exit0;
    do
    {
        if (!XOsFileReadAt(hFrom, Buffer.data(), Buffer.size(), uOffset, &uRead))
            goto Exit0;
        XOsFileChunk Chunk = {Buffer.data(), uRead};
        if (uRead && !XOsFileWriteAt(hTo, &Chunk, 1, uOffset))
            goto Exit0;
        uOffset += uRead;
    } while (uRead == Buffer.size());
    if (!XOsFileSync(hTo))
        goto Exit0;
    if (!XOsFileClose(hTo))
    {
        hTo = XOS_INVALID_FILE;
        goto Exit0;
    }
    hTo = XOS_INVALID_FILE;
    if (!XOsFileReplace(strTemp.c_str(), strTo.c_str()) || !XOsFileSyncFolderOf(strTo.c_str()))
        goto Exit0;
    nResult = 1;
Exit0:
    {
        int nErrno = errno;
        if (hFrom != XOS_INVALID_FILE)
            XOsFileClose(hFrom);
        if (hTo != XOS_INVALID_FILE)
            XOsFileClose(hTo);
        if (!nResult)
            XOsFileRemove(strTemp.c_str());
        errno = nErrno;
    }
    return nResult;
}

struct XSetAsideScan
{
    XWString strPrefix;
    unsigned long ulHighest = 0;
};

void ScanSetAside(const QZWCHAR* pszName, void* pvContext)
{
    XSetAsideScan* pScan = (XSetAsideScan*)pvContext;
    XWString strName(pszName);
    unsigned long ulNumber = 0;
    if (strName.compare(0, pScan->strPrefix.size(), pScan->strPrefix) != 0)
        return;
    for (size_t i = pScan->strPrefix.size(); i < strName.size() && strName[i] >= '0' && strName[i] <= '9'; ++i)
        ulNumber = ulNumber * 10 + (unsigned long)(strName[i] - '0');
    if (ulNumber > pScan->ulHighest)
        pScan->ulHighest = ulNumber;
}

// The number of the newest set that the package put aside beside itself, 0
// for none: an open that sets a damaged package aside makes a higher one.
unsigned long NewestSetAside(const XWString& strPackage)
{
    XSetAsideScan Scan;
    size_t uSlash = strPackage.find_last_of(QZW("/\\"));
    Scan.strPrefix = (uSlash == XWString::npos ? strPackage : strPackage.substr(uSlash + 1)) + QZW(".damaged.");
    XOsFileListFolderOf(strPackage.c_str(), ScanSetAside, &Scan);
    return Scan.ulHighest;
}

// xdl pack verify --repair INDEX, in the game's folder: the package and the
// index path are those of its downloader.ini. A client marked complete gets
// its index back (and loses the marker) before anything is removed, so that
// whatever happens after that, the next run fetches what is not whole.
int RepairMain(const char* pszIndex)
{
    int nExitCode = EXIT_TROUBLE;
    IFilePackage* piPackage = nullptr;
    XVerifyResult Result;
    std::string strPackage;
    std::string strIndexPath;
    int bComplete = 0;
    int bNeither = 0;
    int bPutBack = 0;
    int bSetAside = 0;
    unsigned long ulSetAsideBefore = 0;
    unsigned int uFetch = 0;

    MiniClientSetup();
    strPackage = XW2T(g_pSetting->m_strCacheIndexFile.c_str(), XENCODE_UTF8_RAW).c_str();
    strIndexPath = XW2T(g_pSetting->m_strIndexFile.c_str(), XENCODE_UTF8_RAW).c_str();
    // Opening for writing would create an empty package in a wrong folder.
    if (!XOsPathFileExists(g_pSetting->m_strCacheIndexFile.c_str()))
    {
        fprintf(stderr, "xdl pack: no cache package '%s' in this folder\n", strPackage.c_str());
        goto Exit0;
    }
    ulSetAsideBefore = NewestSetAside(g_pSetting->m_strCacheIndexFile);
    piPackage = CreateFilePackInterface();
    if (!piPackage || !piPackage->OpenPackage(g_pSetting->m_strCacheIndexFile.c_str()))
    {
        int nErrno = errno;
        fprintf(stderr, "xdl pack: cannot open the package '%s' for repair: %s%s\n", strPackage.c_str(),
                strerror(nErrno), nErrno == EBUSY ? " (is the game running?)" : "");
        goto Exit0;
    }

    // A damaged package is set aside by the open itself: a change too.
    bSetAside = NewestSetAside(g_pSetting->m_strCacheIndexFile) > ulSetAsideBefore;
    if (!VerifyAll(piPackage, pszIndex, &Result))
        goto Exit0;
    bComplete = XOsPathFileExists(COMPLETE_MARKER_FILE_NAME);
    // A completion cut short between the marker and the index leaves
    // neither: the index comes back, and the next run completes again.
    bNeither = !bComplete && !XOsPathFileExists(g_pSetting->m_strIndexFile.c_str());
    // A complete client has no index: what is not whole could never be
    // fetched again.
    if ((bComplete && (!Result.BadFiles.empty() || Result.uCount[VERDICT_MISSING])) || bNeither)
    {
        if (!CopyDurably(pszIndex, g_pSetting->m_strIndexFile))
        {
            fprintf(stderr, "xdl pack: cannot put the index back at '%s': %s\n", strIndexPath.c_str(),
                    strerror(errno));
            goto Exit0;
        }
        if (bComplete &&
            (!XOsFileRemove(COMPLETE_MARKER_FILE_NAME) || !XOsFileSyncFolderOf(COMPLETE_MARKER_FILE_NAME)))
        {
            fprintf(stderr, "xdl pack: cannot remove the marker 'miniclient.ini': %s\n", strerror(errno));
            goto Exit0;
        }
        bPutBack = 1;
    }

    for (const XWString& strName : Result.BadFiles)
    {
        if (!piPackage->RemoveFile(strName.c_str()))
        {
            fprintf(stderr, "xdl pack: cannot remove '%s': %s\n", Narrow(strName.c_str()).c_str(), strerror(errno));
            goto Exit0;
        }
        printf("removed\t%s\n", Narrow(strName.c_str()).c_str());
    }
    // Also when nothing was removed: what the open replayed is saved too.
    if (!piPackage->SavePackage())
    {
        fprintf(stderr, "xdl pack: cannot save the package '%s': %s\n", strPackage.c_str(), strerror(errno));
        goto Exit0;
    }

    uFetch = (unsigned int)Result.BadFiles.size() + Result.uCount[VERDICT_MISSING];
    if (bSetAside)
        printf("the package was damaged and has been set aside; the next run fetches %u %s\n", uFetch,
               uFetch == 1 ? "file" : "files");
    if (bPutBack && bNeither)
        printf("neither the index nor the marker was there: the index is back at %s; the next run fetches %u %s\n",
               strIndexPath.c_str(), uFetch, uFetch == 1 ? "file" : "files");
    else if (bPutBack)
        printf("the client was marked complete: the index is back at %s and the marker is gone; the next run "
               "fetches %u %s\n",
               strIndexPath.c_str(), uFetch, uFetch == 1 ? "file" : "files");
    if (Result.BadFiles.empty() && !bPutBack && !bSetAside)
    {
        printf("nothing to repair\n");
        nExitCode = 0;
    }
    else
    {
        printf("repaired: %u %s removed, the package saved\n", (unsigned int)Result.BadFiles.size(),
               Result.BadFiles.size() == 1 ? "file" : "files");
        nExitCode = 1;
    }
Exit0:
    if (piPackage)
        piPackage->Release();
    MiniClientClear();
    return nExitCode;
}

int PackMain(int argc, char** argv)
{
    int nExitCode = EXIT_TROUBLE;
    IFilePackage* piPackage = nullptr;
    const char* pszAction = argc >= 2 ? argv[1] : "";
    int nWantArgs = 0;

    if (strcmp(pszAction, "verify") == 0 && argc == 4 && strcmp(argv[2], "--repair") == 0)
    {
        nExitCode = RepairMain(argv[3]);
        if (fflush(stdout) != 0 && nExitCode != EXIT_TROUBLE)
            nExitCode = EXIT_TROUBLE;
        return nExitCode;
    }
    if (strcmp(pszAction, "list") == 0)
        nWantArgs = 3;
    else if (strcmp(pszAction, "cat") == 0 || strcmp(pszAction, "verify") == 0)
        nWantArgs = 4;

    if (nWantArgs == 0 || argc != nWantArgs)
    {
        fputs(s_szUsage, stderr);
        return EXIT_TROUBLE;
    }

    piPackage = OpenPackage(argv[2]);
    if (!piPackage)
        return EXIT_TROUBLE;

    if (strcmp(pszAction, "list") == 0)
        nExitCode = ListMain(piPackage);
    else if (strcmp(pszAction, "cat") == 0)
        nExitCode = CatMain(piPackage, argv[3]);
    else
        nExitCode = VerifyMain(piPackage, argv[3]);

    piPackage->Release();
    if (fflush(stdout) != 0 && nExitCode == 0)
        nExitCode = EXIT_TROUBLE;
    return nExitCode;
}
}  // namespace

XDL_COMMAND(pack, "pack", "pack list PACKAGE | cat PACKAGE NAME | verify PACKAGE INDEX | verify --repair INDEX",
            PackMain);
