// xdl pack list|cat|verify: look into a cache package. The package is
// opened read-only at its last saved state, so this is safe beside a
// running downloader.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>


#include "FileIndex.h"
#include "QZPackageExt.h"
#include "QZPlatform.h"
#include "XOs.h"
#include "Xdl.h"

namespace
{
// Exit status when the command could not run at all.
const int EXIT_TROUBLE = 2;
const unsigned int READ_CHUNK = 64 * 1024;

const char s_szUsage[] =
    "usage: xdl pack list PACKAGE\n"
    "       xdl pack cat PACKAGE NAME\n"
    "       xdl pack verify PACKAGE INDEX\n";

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

int VerifyMain(IFilePackage* piPackage, const char* pszIndex)
{
    XFileIndex* pIndex = new XFileIndex();
    std::vector<XIndexedFile> Files;
    unsigned int uChecked = 0, uOk = 0, uMissing = 0, uOutdated = 0, uCorrupt = 0;

    if (!pIndex->Load(XT2W(pszIndex, XENCODE_UTF8)))
    {
        fprintf(stderr, "xdl pack: cannot load the index file '%s'\n", pszIndex);
        delete pIndex;
        return EXIT_TROUBLE;
    }
    pIndex->m_RootFolder.Traverse(CollectIndexed, &Files, QZW(""));

    for (const XIndexedFile& File : Files)
    {
        // Files without a block are never downloaded: nothing to check.
        const XIndexBlock* pBlock = pIndex->GetBlock(File.nFileIndex);
        if (!pBlock)
            continue;
        ++uChecked;
        std::string strPath = Narrow(File.strPath.c_str());
        int nIndex = piPackage->FindFile(File.strPath.c_str());
        if (nIndex == -1)
        {
            ++uMissing;
            printf("missing\t%s\n", strPath.c_str());
            continue;
        }
        uint64_t uStamp = piPackage->GetFileStamp(nIndex);
        if ((uint32_t)uStamp != pBlock->uStamp)
        {
            ++uOutdated;
            printf("outdated\t%s\tstamp %" PRIu64 ", index %u\n", strPath.c_str(), uStamp, pBlock->uStamp);
            continue;
        }
        unsigned int uCrc = 0;
        int bRead = ReadWhole(piPackage, nIndex, [&uCrc](const unsigned char* pbyData, unsigned int uSize) {
            uCrc = QZ_CRC32(uCrc, pbyData, uSize);
            return true;
        });
        if (!bRead || uCrc != pBlock->uCrc)
        {
            ++uCorrupt;
            if (bRead)
                printf("corrupt\t%s\tcrc %08x, index %08x\n", strPath.c_str(), uCrc, pBlock->uCrc);
            else
                printf("corrupt\t%s\tunreadable\n", strPath.c_str());
            continue;
        }
        ++uOk;
    }
    printf("%u indexed files: %u ok, %u missing, %u outdated, %u corrupt\n", uChecked, uOk, uMissing, uOutdated,
           uCorrupt);
    delete pIndex;
    return uCorrupt ? 1 : 0;
}

int PackMain(int argc, char** argv)
{
    int nExitCode = EXIT_TROUBLE;
    IFilePackage* piPackage = nullptr;
    const char* pszAction = argc >= 2 ? argv[1] : "";
    int nWantArgs = 0;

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

XDL_COMMAND(pack, "pack", "pack list PACKAGE | cat PACKAGE NAME | verify PACKAGE INDEX", PackMain);
