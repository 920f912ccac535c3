// Loading, looking up and walking an index of a million files in a thousand
// folders: time per file, and the heap that the loaded tree and block table
// keep per file.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "IndexWriter.h"
#include "FileIndex.h"
#include "QZStandIn.h"

// ------------------------------------------- counting operator new/delete

static std::atomic<int64_t> s_nLiveNewBytes(0);

static void* CountedNew(size_t uSize)
{
    // A 16-byte head keeps the size (and the alignment of new).
    unsigned char* pby = (unsigned char*)malloc(uSize + 16);
    if (!pby)
        throw std::bad_alloc();
    *(size_t*)pby = uSize;
    s_nLiveNewBytes += (int64_t)uSize;
    return pby + 16;
}

static void CountedDelete(void* pv)
{
    if (!pv)
        return;
    unsigned char* pby = (unsigned char*)pv - 16;
    s_nLiveNewBytes -= (int64_t) * (size_t*)pby;
    free(pby);
}

void* operator new(size_t uSize)
{
    return CountedNew(uSize);
}
void* operator new[](size_t uSize)
{
    return CountedNew(uSize);
}
void* operator new(size_t uSize, const std::nothrow_t&) noexcept
{
    try
    {
        return CountedNew(uSize);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](size_t uSize, const std::nothrow_t&) noexcept
{
    try
    {
        return CountedNew(uSize);
    }
    catch (...)
    {
        return nullptr;
    }
}
void operator delete(void* pv) noexcept
{
    CountedDelete(pv);
}
void operator delete[](void* pv) noexcept
{
    CountedDelete(pv);
}
void operator delete(void* pv, size_t) noexcept
{
    CountedDelete(pv);
}
void operator delete[](void* pv, size_t) noexcept
{
    CountedDelete(pv);
}

// Bytes the C heap has handed out, its own overhead included.
static int64_t MallocBytesInUse()
{
    struct mallinfo2 Info = mallinfo2();
    return (int64_t)Info.uordblks + (int64_t)Info.hblkhd;
}

// ---------------------------------------------------------- the index

enum
{
    BENCH_FOLDERS = 1000,
    BENCH_FILES_PER_FOLDER = 1000,
    BENCH_FILES = BENCH_FOLDERS * BENCH_FILES_PER_FOLDER,
};

struct XBenchIndex
{
    std::string strPath;
    std::vector<XWString> Paths;  // every file's path, for lookups
};

static void NoLog(void*, int, const char*) {}

// Names of 12 bytes; one in ten is two CJK characters and six ASCII bytes.
// Siblings go in UTF-16 order, as `xdl index build` writes them.
static const XBenchIndex& BenchIndex()
{
    static XBenchIndex s_Index;
    if (!s_Index.strPath.empty())
        return s_Index;

    std::vector<std::pair<uint32_t, uint32_t> > Blocks;
    std::string strTree;
    Blocks.reserve(BENCH_FILES);
    strTree.reserve((size_t)BENCH_FILES * 18 + BENCH_FOLDERS * 18);
    s_Index.Paths.reserve(BENCH_FILES);
    char szName[64];
    for (int nFolder = 0; nFolder < BENCH_FOLDERS; ++nFolder)
    {
        std::string strSection;
        std::string strFolder = (snprintf(szName, sizeof(szName), "folder%06d", nFolder), szName);
        for (int nFile = 0; nFile < BENCH_FILES_PER_FOLDER; ++nFile)
        {
            int nCjk = nFile >= BENCH_FILES_PER_FOLDER * 9 / 10;
            if (nCjk)
                snprintf(szName, sizeof(szName), "\xE6\x96\x87\xE4\xBB\xB6%02d.dat", nFile % 100);
            else
                snprintf(szName, sizeof(szName), "f%07d.dat", nFolder * BENCH_FILES_PER_FOLDER + nFile);
            strSection += XIndexFileRecord(szName, (int32_t)Blocks.size());
            Blocks.push_back(std::make_pair((uint32_t)Blocks.size(), (uint32_t)Blocks.size() * 2654435761u));
            s_Index.Paths.push_back(XWString(XT2W((strFolder + "/" + szName).c_str(), XENCODE_UTF8_RAW).c_str()));
        }
        strTree += XIndexFolderRecord(strFolder, strSection);
    }
    std::string strFile = XIndexPlainFile(Blocks, strTree);
    XScrambleIndex(strFile);

    char szPath[] = "/tmp/qz_fileindex_bench_XXXXXX";
    int nFd = mkstemp(szPath);
    if (nFd < 0 || write(nFd, strFile.data(), strFile.size()) != (ssize_t)strFile.size())
    {
        fprintf(stderr, "cannot write the benchmark's index file\n");
        exit(1);
    }
    close(nFd);
    s_Index.strPath = szPath;
    atexit([] { unlink(s_Index.strPath.c_str()); });
    return s_Index;
}

static XWString WidePath()
{
    return XWString(XT2W(BenchIndex().strPath.c_str(), XENCODE_UTF8_RAW).c_str());
}

static void BM_LoadIndex(benchmark::State& State)
{
    QZ_SetLogSink(NoLog, nullptr);
    XWString strPath = WidePath();
    int64_t nNewBytes = 0;
    int64_t nMallocBytes = 0;
    for (auto _ : State)
    {
        int64_t nNewBefore = s_nLiveNewBytes.load();
        int64_t nMallocBefore = MallocBytesInUse();
        XFileIndex* pIndex = new XFileIndex;
        if (!pIndex->Load(strPath.c_str()))
        {
            State.SkipWithError("load failed");
            break;
        }
        State.PauseTiming();
        nNewBytes = s_nLiveNewBytes.load() - nNewBefore;
        nMallocBytes = MallocBytesInUse() - nMallocBefore;
        delete pIndex;
        State.ResumeTiming();
    }
    State.SetItemsProcessed(State.iterations() * BENCH_FILES);
    // Seconds per file (shown with an SI prefix, "n" for nanoseconds).
    State.counters["time_per_file"] = benchmark::Counter(
        (double)BENCH_FILES * (double)State.iterations(),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Requested from operator new, and taken from the C heap with its
    // overhead; both after the file buffer is gone.
    State.counters["new_bytes_per_file"] = (double)nNewBytes / BENCH_FILES;
    State.counters["heap_bytes_per_file"] = (double)nMallocBytes / BENCH_FILES;
    QZ_SetLogSink(nullptr, nullptr);
}
BENCHMARK(BM_LoadIndex)->Unit(benchmark::kMillisecond)->MinTime(3.0);

static void BM_GetFileNode(benchmark::State& State)
{
    const XBenchIndex& Bench = BenchIndex();
    XWString strPath = WidePath();
    XFileIndex Index;
    if (!Index.Load(strPath.c_str()))
    {
        State.SkipWithError("load failed");
        return;
    }
    size_t uNext = 0;
    for (auto _ : State)
    {
        // A stride through the whole index, so that the caches see a
        // spread of folders.
        uNext = (uNext + 7919) % Bench.Paths.size();
        benchmark::DoNotOptimize(Index.m_RootFolder.GetFileNode(Bench.Paths[uNext].c_str()));
    }
}
BENCHMARK(BM_GetFileNode);

static int CountCallback(const QZWCHAR*, const QZWCHAR*, int, void* pvContext)
{
    ++*(size_t*)pvContext;
    return 1;
}

static void BM_TraverseAll(benchmark::State& State)
{
    XWString strPath = WidePath();
    XFileIndex Index;
    if (!Index.Load(strPath.c_str()))
    {
        State.SkipWithError("load failed");
        return;
    }
    for (auto _ : State)
    {
        size_t uFiles = 0;
        Index.m_RootFolder.Traverse(CountCallback, &uFiles, QZW(""));
        if (uFiles != BENCH_FILES)
            State.SkipWithError("wrong file count");
    }
    State.counters["time_per_file"] = benchmark::Counter((double)BENCH_FILES * (double)State.iterations(),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TraverseAll)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
