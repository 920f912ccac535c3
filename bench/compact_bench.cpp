// Compaction of the cache package on a disk short of room. 30 files of
// 1550 KiB (45.4 MiB), then 40 replacements at random: more dead space than
// live. Compacted in place (the disk seems to hold only a manifest more)
// and into a new data file (room for a copy), beside plain file I/O
// writing the live bytes once with one flush. Counters: the disk space the
// compaction took beyond what the package held before (free_needed), and
// the dead space left in the data file after it (dead_left).
//
// NearlyFullDisk: a 130 MiB tmpfs (root only) holding the 45.4 MiB client,
// 80 saves of 4 replacements each: the least free space seen, the largest
// data file, and the dead space at the end. The folder is QZ_BENCH_DIR, or
// a new one in the system's temporary folder.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "IQZPackageSave.h"
#include "QZPackageExt.h"
#include "QZPlatform.h"
#include "XOsFile.h"

namespace fs = std::filesystem;

namespace
{

const int FILE_COUNT = 30;
const size_t FILE_SIZE = 1550 * 1024;
const int REPLACEMENTS = 40;

XWString Wide(const std::string& str)
{
    return XWString(str.begin(), str.end());
}

XWString NameOf(int i)
{
    return Wide("data/file" + std::to_string(i) + ".pak");
}

std::vector<unsigned char> Content(int nId, unsigned int uVersion)
{
    std::vector<unsigned char> Data(FILE_SIZE);
    std::mt19937_64 Random((uint64_t)nId * 1000003u + uVersion);
    for (size_t i = 0; i + 8 <= Data.size(); i += 8)
    {
        uint64_t u = Random();
        memcpy(&Data[i], &u, 8);
    }
    return Data;
}

fs::path BenchDir(const char* pszLeaf)
{
    const char* pszDir = getenv("QZ_BENCH_DIR");
    std::random_device Device;
    fs::path Dir = (pszDir ? fs::path(pszDir) : fs::temp_directory_path()) /
                   (std::string(pszLeaf) + "-" + std::to_string(Device()));
    fs::create_directories(Dir);
    return Dir;
}

// Bytes the folder's files take on the disk.
uint64_t DiskUse(const fs::path& Dir)
{
    uint64_t uBytes = 0;
    for (const auto& Entry : fs::directory_iterator(Dir))
    {
        struct stat Stat;
        if (stat(Entry.path().c_str(), &Stat) == 0)
            uBytes += (uint64_t)Stat.st_blocks * 512;
    }
    return uBytes;
}

// The size of the data file of the newest generation.
uint64_t DataFileSize(const fs::path& Dir)
{
    uint64_t uNewest = 0;
    uint64_t uSize = 0;
    for (const auto& Entry : fs::directory_iterator(Dir))
    {
        std::string strName = Entry.path().filename().string();
        unsigned long long ullGeneration = 0;
        char cTail = 0;
        if (sscanf(strName.c_str(), "package.idx.%llu.da%c", &ullGeneration, &cTail) == 2 && cTail == 't' &&
            ullGeneration >= uNewest)
        {
            uNewest = ullGeneration;
            uSize = fs::file_size(Entry.path());
        }
    }
    return uSize;
}

IFilePackage* OpenPackage(const fs::path& Dir)
{
    IFilePackage* piPackage = CreateFilePackInterface();
    if (piPackage && !piPackage->OpenPackage(Wide((Dir / "package.idx").string()).c_str()))
    {
        piPackage->Release();
        return nullptr;
    }
    return piPackage;
}

// The client, saved, then the replacements, not yet saved. The live bytes
// in *puLive.
void Arrange(IFilePackage* piPackage, uint64_t* puLive)
{
    std::mt19937 Random(20261231);
    *puLive = 0;
    for (int i = 0; i < FILE_COUNT; ++i)
    {
        std::vector<unsigned char> Data = Content(i, 0);
        piPackage->WriteFileData(NameOf(i).c_str(), 0, Data.data(), (unsigned int)Data.size());
        *puLive += 48 + 2 * NameOf(i).size() + FILE_SIZE;
    }
    piPackage->SavePackage();
    for (int k = 1; k <= REPLACEMENTS; ++k)
    {
        int nId = (int)(Random() % FILE_COUNT);
        std::vector<unsigned char> Data = Content(nId, (unsigned int)k);
        piPackage->WriteFileData(NameOf(nId).c_str(), (uint64_t)k, Data.data(), (unsigned int)Data.size());
    }
}

void SetFreeSpaceSeen(const char* pszBytes)
{
    if (pszBytes)
        setenv("QZ_PACKAGE_FREE_SPACE", pszBytes, 1);
    else
        unsetenv("QZ_PACKAGE_FREE_SPACE");
}

// Saves, each in its two steps, until no more than half of the data file
// is dead; the peak of the disk use past uBefore after each first step.
void CompactBySaves(IFilePackage* piPackage, const fs::path& Dir, uint64_t uLive, uint64_t uBefore, uint64_t* puPeak,
                    int* pnSaves)
{
    IQZPackageSave* piSave = nullptr;
    piPackage->QueryInterface(QZ_IID_PACKAGE_SAVE, (void**)&piSave);
    *puPeak = 0;
    *pnSaves = 0;
    while (*pnSaves < 8 && DataFileSize(Dir) > 2 * uLive)
    {
        piSave->PrepareSave();
        uint64_t uUse = DiskUse(Dir);
        *puPeak = std::max(*puPeak, uUse > uBefore ? uUse - uBefore : 0);
        piPackage->SavePackage();
        ++*pnSaves;
    }
    piSave->Release();
}

void RunCompaction(benchmark::State& State, const char* pszFreeSpace)
{
    fs::path Dir = BenchDir("qzcompact-bench");
    uint64_t uLive = 0;
    uint64_t uPeak = 0;
    uint64_t uDeadLeft = 0;
    int nSaves = 0;
    for (auto _ : State)
    {
        State.PauseTiming();
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        SetFreeSpaceSeen(pszFreeSpace);
        IFilePackage* piPackage = OpenPackage(Dir);
        Arrange(piPackage, &uLive);
        uint64_t uBefore = DiskUse(Dir);
        State.ResumeTiming();
        CompactBySaves(piPackage, Dir, uLive, uBefore, &uPeak, &nSaves);
        State.PauseTiming();
        uDeadLeft = DataFileSize(Dir) - uLive;
        piPackage->Release();
        SetFreeSpaceSeen(nullptr);
        State.ResumeTiming();
    }
    fs::remove_all(Dir);
    State.counters["free_needed_MiB"] = (double)uPeak / (1 << 20);
    State.counters["dead_left_MiB"] = (double)uDeadLeft / (1 << 20);
    State.counters["live_MiB"] = (double)uLive / (1 << 20);
    State.counters["saves"] = nSaves;
}

void BM_CompactInPlace(benchmark::State& State)
{
    RunCompaction(State, "65536");
}

void BM_CompactByCopy(benchmark::State& State)
{
    RunCompaction(State, nullptr);
}

// The peer: the live bytes written once into a new file with one flush,
// as any copy of them costs at least.
void BM_PlainFileCopyOfLive(benchmark::State& State)
{
    fs::path Dir = BenchDir("qzcompact-plain");
    std::vector<std::vector<unsigned char>> Files;
    for (int i = 0; i < FILE_COUNT; ++i)
        Files.push_back(Content(i, 0));
    for (auto _ : State)
    {
        XOS_FILE hFile = XOsFileOpen(Wide((Dir / "copy.bin").string()).c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE);
        uint64_t uAt = 0;
        for (const auto& Data : Files)
        {
            XOsFileChunk Chunk;
            Chunk.pvData = Data.data();
            Chunk.uSize = Data.size();
            XOsFileWriteAt(hFile, &Chunk, 1, uAt);
            uAt += Data.size();
        }
        XOsFileSync(hFile);
        XOsFileClose(hFile);
        State.PauseTiming();
        fs::remove(Dir / "copy.bin");
        State.ResumeTiming();
    }
    fs::remove_all(Dir);
    State.counters["free_needed_MiB"] = (double)FILE_COUNT * FILE_SIZE / (1 << 20);
}

// The disk of a player who has little more room than the client.
void BM_NearlyFullDisk(benchmark::State& State)
{
    fs::path Dir = BenchDir("qzcompact-disk");
    std::string strMount = "mount -t tmpfs -o size=130m qzbench '" + Dir.string() + "' 2>/dev/null";
    if (system(strMount.c_str()) != 0)
    {
        fs::remove_all(Dir);
        State.SkipWithError("mounting a tmpfs needs root");
        return;
    }
    uint64_t uLeastFree = UINT64_MAX;
    uint64_t uLargest = 0;
    uint64_t uLive = 0;
    int nFailed = 0;
    for (auto _ : State)
    {
        std::mt19937 Random(7);
        std::vector<unsigned int> Versions(FILE_COUNT, 0);
        IFilePackage* piPackage = OpenPackage(Dir);
        uLive = 0;
        for (int i = 0; i < FILE_COUNT; ++i)
        {
            std::vector<unsigned char> Data = Content(i, 0);
            nFailed += !piPackage->WriteFileData(NameOf(i).c_str(), 0, Data.data(), (unsigned int)Data.size());
            uLive += 48 + 2 * NameOf(i).size() + FILE_SIZE;
        }
        piPackage->SavePackage();
        for (int nSave = 0; nSave < 80; ++nSave)
        {
            for (int k = 0; k < 4; ++k)
            {
                int nId = (int)(Random() % FILE_COUNT);
                std::vector<unsigned char> Data = Content(nId, ++Versions[(size_t)nId]);
                nFailed += !piPackage->WriteFileData(NameOf(nId).c_str(), Versions[(size_t)nId], Data.data(),
                                                     (unsigned int)Data.size());
            }
            uLeastFree = std::min<uint64_t>(uLeastFree, fs::space(Dir).available);
            nFailed += !piPackage->SavePackage();
            uLargest = std::max(uLargest, DataFileSize(Dir));
        }
        State.counters["dead_at_end_MiB"] = (double)(DataFileSize(Dir) - uLive) / (1 << 20);
        piPackage->Release();
    }
    system(("umount '" + Dir.string() + "'").c_str());
    fs::remove_all(Dir);
    State.counters["live_MiB"] = (double)uLive / (1 << 20);
    State.counters["least_free_MiB"] = (double)uLeastFree / (1 << 20);
    State.counters["largest_data_MiB"] = (double)uLargest / (1 << 20);
    State.counters["failed_calls"] = nFailed;
}

}  // namespace

BENCHMARK(BM_PlainFileCopyOfLive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CompactByCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CompactInPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NearlyFullDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
