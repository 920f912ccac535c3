// Child process of the package tests: writes, checks or churns a package in
// a process of its own, so that tests can kill it, run it beside a reader or
// give it an environment of its own.
//
//   package_worker write PATH COUNT VERSION   store COUNT files, then save
//   package_worker check PATH COUNT VERSION   exit 0 when exactly those are stored
//   package_worker crash PATH JOURNAL VERSION SEED [streams]
//       writes, removes and saves at random until killed; each operation is
//       journaled before it starts ("B ...") and after it returned ("E ...");
//       with "streams", files are also written in pieces, up to two at a
//       time, and a commit is journaled as a write (an abort changes nothing)
//   package_worker churn PATH ROUNDS COUNT
//       round k stores every file at version k except file k % COUNT, which
//       it removes, saves and prints "saved k"
//   package_worker faultenv PATH COUNT
//       stores and saves files one by one; prints "ok" or where it failed
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "PackageCommon.h"
#include "QZPackageExt.h"
#include "QZPlatform.h"

namespace
{

IFilePackage* OpenWriter(const char* pszPath)
{
    IFilePackage* piPackage = CreateFilePackInterface();
    if (!piPackage)
        return nullptr;
    if (!piPackage->OpenPackage(Widen(pszPath).c_str()))
    {
        fprintf(stderr, "open %s failed: errno %d\n", pszPath, errno);
        piPackage->Release();
        return nullptr;
    }
    return piPackage;
}

int WriteVersion(IFilePackage* piPackage, int nId, uint64_t uVersion)
{
    std::vector<unsigned char> Data;
    PkContent(nId, uVersion, &Data);
    return piPackage->WriteFileData(PkName(nId).c_str(), PkStamp(uVersion), Data.data(), (unsigned int)Data.size());
}

// 1 when the file is stored with exactly that version's bytes and stamp.
int HasVersion(IFilePackage* piPackage, int nId, uint64_t uVersion)
{
    std::vector<unsigned char> Expected;
    std::vector<unsigned char> Actual;
    unsigned int uLength = 0;
    int nIndex = piPackage->FindFile(PkName(nId).c_str());
    PkContent(nId, uVersion, &Expected);
    if (nIndex < 0 || !piPackage->GetFileLength(&uLength, nIndex) || uLength != Expected.size() ||
        piPackage->GetFileStamp(nIndex) != PkStamp(uVersion))
        return 0;
    Actual.resize(uLength + 1);
    return piPackage->ReadFileData(Actual.data(), uLength + 1, nIndex, 0) == uLength &&
           (uLength == 0 || memcmp(Actual.data(), Expected.data(), uLength) == 0);
}

int CountFiles(IFilePackage* piPackage)
{
    int nCount = 0;
    piPackage->EnumFiles(
        [](const QZWCHAR*, const QZWCHAR*, int, void* pvContext) {
            ++*(int*)pvContext;
            return 1;
        },
        &nCount, 0);
    return nCount;
}

int Write(const char* pszPath, int nCount, uint64_t uVersion)
{
    IFilePackage* piPackage = OpenWriter(pszPath);
    int nResult = piPackage ? 0 : 1;
    for (int i = 0; piPackage && i < nCount && !nResult; ++i)
        if (!WriteVersion(piPackage, i, uVersion + i))
            nResult = 1;
    if (piPackage && !nResult && !piPackage->SavePackage())
        nResult = 1;
    if (piPackage)
        piPackage->Release();
    return nResult;
}

int Check(const char* pszPath, int nCount, uint64_t uVersion)
{
    IFilePackage* piPackage = OpenWriter(pszPath);
    int nResult = piPackage ? 0 : 1;
    for (int i = 0; piPackage && i < nCount; ++i)
    {
        if (!HasVersion(piPackage, i, uVersion + i))
        {
            fprintf(stderr, "file %d does not hold version %llu\n", i, (unsigned long long)(uVersion + i));
            nResult = 1;
        }
    }
    if (piPackage && CountFiles(piPackage) != nCount)
    {
        fprintf(stderr, "%d files stored, %d expected\n", CountFiles(piPackage), nCount);
        nResult = 1;
    }
    if (piPackage)
        piPackage->Release();
    return nResult;
}

// Each line reaches the system before the operation goes on, so it
// survives a kill.
void Journal(FILE* pJournal, const char* pszFormat, int nId, unsigned long long ullVersion)
{
    if (fprintf(pJournal, pszFormat, nId, ullVersion) < 0 || fflush(pJournal) != 0)
        _Exit(5);
}

// One file being written in pieces.
struct XOpenStream
{
    int nHandle;
    int nId;
    uint64_t uVersion;
    std::vector<unsigned char> Data;
    size_t uWritten;
};

// One step of a stream: begins one, appends a piece, or ends one (commit
// or abort). 0 when a call failed.
int StreamStep(IFilePackageStream* piStreams, std::vector<XOpenStream>* pOpen, FILE* pJournal, int nId,
               uint64_t* puVersion, std::mt19937* pRandom)
{
    if (pOpen->size() < 2 && (pOpen->empty() || (*pRandom)() % 4 == 0))
    {
        XOpenStream Stream;
        Stream.nId = nId;
        Stream.uVersion = ++*puVersion;
        PkContent(nId, Stream.uVersion, &Stream.Data);
        Stream.uWritten = 0;
        Stream.nHandle = piStreams->BeginFile(PkName(nId).c_str(), PkStamp(Stream.uVersion),
                                              (unsigned int)Stream.Data.size());
        if (!Stream.nHandle)
            return 0;
        pOpen->push_back(std::move(Stream));
        return 1;
    }
    size_t uWhich = (*pRandom)() % pOpen->size();
    XOpenStream& Stream = (*pOpen)[uWhich];
    if (Stream.uWritten < Stream.Data.size())
    {
        size_t uPiece = 1 + (*pRandom)() % (64 * 1024);
        if (uPiece > Stream.Data.size() - Stream.uWritten)
            uPiece = Stream.Data.size() - Stream.uWritten;
        if (!piStreams->AppendFileData(Stream.nHandle, Stream.Data.data() + Stream.uWritten, (unsigned int)uPiece))
            return 0;
        Stream.uWritten += uPiece;
        return 1;
    }
    if ((*pRandom)() % 5 == 0)
    {
        if (!piStreams->AbortFile(Stream.nHandle))
            return 0;
    }
    else
    {
        Journal(pJournal, "B W %d %llu\n", Stream.nId, Stream.uVersion);
        if (!piStreams->CommitFile(Stream.nHandle))
            return 0;
        Journal(pJournal, "E W %d %llu\n", Stream.nId, Stream.uVersion);
    }
    pOpen->erase(pOpen->begin() + (long)uWhich);
    return 1;
}

int Crash(const char* pszPath, const char* pszJournal, uint64_t uVersion, unsigned int uSeed, int bStreams)
{
    const int FILE_COUNT = 12;
    const int MAX_OPERATIONS = 100000;
    std::mt19937 Random(uSeed);
    FILE* pJournal = fopen(pszJournal, "w");
    IFilePackage* piPackage;
    IFilePackageStream* piStreams = nullptr;
    std::vector<XOpenStream> Open;
    if (!pJournal)
        return 2;
    piPackage = OpenWriter(pszPath);
    if (!piPackage)
        return 3;
    if (bStreams && piPackage->QueryInterface(IID_IFilePackageStream, (void**)&piStreams) != 0)
        return 3;
    printf("ready\n");
    fflush(stdout);
    for (int i = 0; i < MAX_OPERATIONS; ++i)
    {
        unsigned int uChoice = Random() % 100;
        int nId = (int)(Random() % FILE_COUNT);
        if (piStreams && Random() % 2)
        {
            if (!StreamStep(piStreams, &Open, pJournal, nId, &uVersion, &Random))
                _Exit(4);
        }
        else if (uChoice < 65)
        {
            ++uVersion;
            Journal(pJournal, "B W %d %llu\n", nId, uVersion);
            if (!WriteVersion(piPackage, nId, uVersion))
                _Exit(4);
            Journal(pJournal, "E W %d %llu\n", nId, uVersion);
        }
        else if (uChoice < 77)
        {
            if (piPackage->FindFile(PkName(nId).c_str()) < 0)
                continue;
            Journal(pJournal, "B R %d %llu\n", nId, 0);
            if (!piPackage->RemoveFile(PkName(nId).c_str()))
                _Exit(4);
            Journal(pJournal, "E R %d %llu\n", nId, 0);
        }
        else
        {
            Journal(pJournal, "B S %d %llu\n", 0, 0);
            if (!piPackage->SavePackage())
                _Exit(4);
            Journal(pJournal, "E S %d %llu\n", 0, 0);
        }
    }
    if (piStreams)
        piStreams->Release();
    piPackage->Release();
    fclose(pJournal);
    return 0;
}

int ChurnRounds(IFilePackage* piPackage, int nRounds, int nCount)
{
    for (int k = 1; k <= nRounds; ++k)
    {
        int nRemoved = k % nCount;
        for (int i = 0; i < nCount; ++i)
            if (i != nRemoved && !WriteVersion(piPackage, i, (uint64_t)k))
                return 2;
        if (piPackage->FindFile(PkName(nRemoved).c_str()) >= 0 && !piPackage->RemoveFile(PkName(nRemoved).c_str()))
            return 2;
        if (!piPackage->SavePackage())
        {
            fprintf(stderr, "save %d failed: errno %d\n", k, errno);
            return 3;
        }
        printf("saved %d\n", k);
        fflush(stdout);
    }
    for (int i = 0; i < nCount; ++i)
        if (i != nRounds % nCount && !HasVersion(piPackage, i, (uint64_t)nRounds))
            return 4;
    return 0;
}

int Churn(const char* pszPath, int nRounds, int nCount)
{
    IFilePackage* piPackage = OpenWriter(pszPath);
    if (!piPackage)
        return 1;
    int nResult = ChurnRounds(piPackage, nRounds, nCount);
    piPackage->Release();
    return nResult;
}

void StoreOneByOne(IFilePackage* piPackage, int nCount)
{
    for (int i = 0; i < nCount; ++i)
    {
        if (!WriteVersion(piPackage, i, (uint64_t)i + 1))
        {
            printf("write %d %d\n", i, errno);
            return;
        }
        if (!piPackage->SavePackage())
        {
            printf("save %d %d\n", i, errno);
            return;
        }
    }
    printf("ok\n");
}

int FaultEnvironment(const char* pszPath, int nCount)
{
    IFilePackage* piPackage = OpenWriter(pszPath);
    if (!piPackage)
        return 1;
    StoreOneByOne(piPackage, nCount);
    piPackage->Release();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string strMode = argc > 1 ? argv[1] : "";
    if (strMode == "write" && argc == 5)
        return Write(argv[2], atoi(argv[3]), strtoull(argv[4], nullptr, 10));
    if (strMode == "check" && argc == 5)
        return Check(argv[2], atoi(argv[3]), strtoull(argv[4], nullptr, 10));
    if (strMode == "crash" && (argc == 6 || (argc == 7 && strcmp(argv[6], "streams") == 0)))
        return Crash(argv[2], argv[3], strtoull(argv[4], nullptr, 10), (unsigned int)strtoul(argv[5], nullptr, 10),
                     argc == 7);
    if (strMode == "churn" && argc == 5)
        return Churn(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (strMode == "faultenv" && argc == 4)
        return FaultEnvironment(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: package_worker write|check|crash|churn|faultenv ...\n");
    return 64;
}
