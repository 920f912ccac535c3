// The cache package against one plain file holding the same bytes: 10,000
// files of 16 KiB and one of 64 MiB, written and saved once (one flush for
// the plain file), then read back. Then the cost of a save against the
// number of files stored and of files changed since the last save, beside
// a plain file taking the changed bodies and one flush. The folder is
// QZ_BENCH_DIR, or a new one in the system's temporary folder.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "QZPlatform.h"
#include "XOsFile.h"

namespace fs = std::filesystem;

namespace
{

const int SMALL_COUNT = 10000;
const size_t SMALL_SIZE = 16 * 1024;
const size_t LARGE_SIZE = 64 * 1024 * 1024;
// 163,840,000 + 67,108,864 = 230,948,864 bytes, about 220 MiB: what one iteration of each
// whole-set benchmark moves, and the base of its bytes per second.
const uint64_t TOTAL_BYTES = (uint64_t)SMALL_COUNT * SMALL_SIZE + LARGE_SIZE;

// Widens char by char without decoding, so the text must be ASCII, as the names built here are.
XWString Wide(const std::string& str)
{
    return XWString(str.begin(), str.end());
}

// The bodies and names shared by the four whole-set benchmarks. Index i means the same piece in
// Names, Piece and PieceSize: 0 to SMALL_COUNT - 1 are small and SMALL_COUNT is the large one,
// which is why the loops run to i <= SMALL_COUNT.
struct XBenchData
{
    fs::path Dir;
    std::vector<unsigned char> Small;  // SMALL_COUNT pieces of SMALL_SIZE
    std::vector<unsigned char> Large;
    std::vector<XWString> Names;       // the small ones, then the large one

    XBenchData()
    {
        const char* pszDir = getenv("QZ_BENCH_DIR");
        std::random_device Device;
        // The random suffix keeps two runs on one machine out of each other's folder.
        Dir = pszDir ? fs::path(pszDir) : fs::temp_directory_path() / ("qzpack-bench-" + std::to_string(Device()));
        fs::create_directories(Dir);
        // A fixed seed gives the same bytes on each run, so results can be compared. Both sizes
        // are multiples of 8, so the loops below leave no unfilled tail.
        std::mt19937_64 Random(7);
        Small.resize((size_t)SMALL_COUNT * SMALL_SIZE);
        Large.resize(LARGE_SIZE);
        for (size_t i = 0; i + 8 <= Small.size(); i += 8)
        {
            uint64_t u = Random();
            memcpy(&Small[i], &u, 8);
        }
        for (size_t i = 0; i + 8 <= Large.size(); i += 8)
        {
            uint64_t u = Random();
            memcpy(&Large[i], &u, 8);
        }
        char szName[64];
        for (int i = 0; i < SMALL_COUNT; ++i)
        {
            // Spreads the names over 64 folders: i = 130 gives data/02/file00130.bin.
            snprintf(szName, sizeof(szName), "data/%02d/file%05d.bin", i % 64, i);
            Names.push_back(Wide(szName));
        }
        Names.push_back(Wide("data/large/world.pak"));
    }
    ~XBenchData()
    {
        // Only a folder made by the constructor is removed; one given by QZ_BENCH_DIR stays, with
        // the files in it. The error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code Error;
        if (!getenv("QZ_BENCH_DIR"))
            fs::remove_all(Dir, Error);
    }
    const unsigned char* Piece(int i) const { return i < SMALL_COUNT ? &Small[(size_t)i * SMALL_SIZE] : Large.data(); }
    size_t PieceSize(int i) const { return i < SMALL_COUNT ? SMALL_SIZE : LARGE_SIZE; }
    std::string PackagePath() const { return (Dir / "package.idx").string(); }
    std::string PlainPath() const { return (Dir / "plain.bin").string(); }
    void RemovePackage() const
    {
        // Matches by prefix, so files whose names merely begin with package.idx go too, while
        // plain.bin stays.
        for (const auto& Entry : fs::directory_iterator(Dir))
            if (Entry.path().filename().string().rfind("package.idx", 0) == 0)
                fs::remove(Entry.path());
    }
};

// Built on the first call, so a run filtered to BM_PackageSave, which doesn't call it, skips
// filling the 220 MiB. The folder is cleaned up when the static is destroyed at exit.
XBenchData& Data()
{
    static XBenchData s_Data;
    return s_Data;
}

// Stores all 10,001 pieces, then saves once. The first failure turns nResult to 0, which skips the
// remaining steps but not the Release. Returns nonzero on success.
int WritePackage(const XBenchData& Bench)
{
    IFilePackage* piPackage = CreateFilePackInterface();
    int nResult = piPackage && piPackage->OpenPackage(Wide(Bench.PackagePath()).c_str());
    for (int i = 0; nResult && i <= SMALL_COUNT; ++i)
        nResult = piPackage->WriteFileData(Bench.Names[(size_t)i].c_str(), (uint64_t)i, Bench.Piece(i),
                                           (unsigned int)Bench.PieceSize(i));
    if (nResult)
        nResult = piPackage->SavePackage();
    if (piPackage)
        piPackage->Release();
    return nResult;
}

void BM_PackageWrite(benchmark::State& State)
{
    XBenchData& Bench = Data();
    for (auto _ : State)
    {
        // Deleting the last iteration's package is not timed. Without the deletion, later
        // iterations would open a filled package and replace its files instead of filling an empty
        // one.
        State.PauseTiming();
        Bench.RemovePackage();
        State.ResumeTiming();
        if (!WritePackage(Bench))
        {
            State.SkipWithError("package write failed");
            break;
        }
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)TOTAL_BYTES);
}

// Lays the pieces end to end in the package's order: piece 1 starts at 16,384 and the large one at
// 163,840,000. BM_PlainFileRead relies on this layout to find them by offset alone.
int WritePlainFile(const XBenchData& Bench)
{
    XWString strPath = Wide(Bench.PlainPath());
    XOS_FILE hFile = XOsFileOpen(strPath.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_TRUNCATE);
    int nResult = hFile != XOS_INVALID_FILE;
    uint64_t uOffset = 0;
    for (int i = 0; nResult && i <= SMALL_COUNT; ++i)
    {
        XOsFileChunk Chunk = {Bench.Piece(i), Bench.PieceSize(i)};
        nResult = XOsFileWriteAt(hFile, &Chunk, 1, uOffset);
        uOffset += Chunk.uSize;
    }
    // The one flush stands against the package's single save; without it the timing could end with
    // the data still in the system's cache.
    if (nResult)
        nResult = XOsFileSync(hFile);
    if (hFile != XOS_INVALID_FILE)
        XOsFileClose(hFile);
    return nResult;
}

void BM_PlainFileWrite(benchmark::State& State)
{
    XBenchData& Bench = Data();
    for (auto _ : State)
    {
        State.PauseTiming();
        // Removed outside the timing so that each iteration creates the file, rather than paying
        // to truncate the previous 220 MiB.
        fs::remove(Bench.PlainPath());
        State.ResumeTiming();
        if (!WritePlainFile(Bench))
        {
            State.SkipWithError("plain write failed");
            break;
        }
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)TOTAL_BYTES);
}

void BM_PackageRead(benchmark::State& State)
{
    XBenchData& Bench = Data();
    // As large as the largest piece, so each body fits; it is reused for all of them.
    std::vector<unsigned char> Buffer(LARGE_SIZE);
    Bench.RemovePackage();
    // Written once, untimed. Nothing empties the system's file cache afterwards, so the reads may
    // come from memory; the same holds for the plain file.
    if (!WritePackage(Bench))
    {
        State.SkipWithError("package write failed");
        return;
    }
    for (auto _ : State)
    {
        // Opening and releasing the package are part of each timed iteration, as opening and
        // closing are for the plain file.
        IFilePackage* piPackage = CreateFilePackInterface();
        int nResult = piPackage && piPackage->OpenPackage(Wide(Bench.PackagePath()).c_str());
        for (int i = 0; nResult && i <= SMALL_COUNT; ++i)
        {
            unsigned int uLength = 0;
            int nIndex = piPackage->FindFile(Bench.Names[(size_t)i].c_str());
            // Each file is looked up by name, and a missing name or a short read fails the run.
            // Only lengths are checked, not contents.
            nResult = nIndex >= 0 && piPackage->GetFileLength(&uLength, nIndex) &&
                      piPackage->ReadFileData(Buffer.data(), uLength, nIndex, 0) == Bench.PieceSize(i);
        }
        if (piPackage)
            piPackage->Release();
        if (!nResult)
        {
            State.SkipWithError("package read failed");
            break;
        }
        benchmark::DoNotOptimize(Buffer.data());
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)TOTAL_BYTES);
}

void BM_PlainFileRead(benchmark::State& State)
{
    XBenchData& Bench = Data();
    XWString strPath = Wide(Bench.PlainPath());
    std::vector<unsigned char> Buffer(LARGE_SIZE);
    fs::remove(Bench.PlainPath());
    if (!WritePlainFile(Bench))
    {
        State.SkipWithError("plain write failed");
        return;
    }
    for (auto _ : State)
    {
        XOS_FILE hFile = XOsFileOpen(strPath.c_str(), XOS_FILE_READ);
        int nResult = hFile != XOS_INVALID_FILE;
        uint64_t uOffset = 0;
        for (int i = 0; nResult && i <= SMALL_COUNT; ++i)
        {
            size_t uRead = 0;
            // No lookup here: the same sizes are read from running offsets, which leaves the
            // package's lookup and bookkeeping as the difference.
            nResult = XOsFileReadAt(hFile, Buffer.data(), Bench.PieceSize(i), uOffset, &uRead) &&
                      uRead == Bench.PieceSize(i);
            uOffset += Bench.PieceSize(i);
        }
        if (hFile != XOS_INVALID_FILE)
            XOsFileClose(hFile);
        if (!nResult)
        {
            State.SkipWithError("plain read failed");
            break;
        }
        benchmark::DoNotOptimize(Buffer.data());
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)TOTAL_BYTES);
}

// Bytes this process has written so far (Linux's /proc/self/io), or -1.
int64_t BytesWritten()
{
    // The wchar line counts bytes passed to write calls, whether or not they have reached the
    // disk. Where the file doesn't exist, nothing is read and the result is -1.
    std::ifstream Io("/proc/self/io");
    std::string strKey;
    int64_t nValue = -1;
    while (Io >> strKey >> nValue)
        if (strKey == "wchar:")
            return nValue;
    return -1;
}

const size_t SAVE_BODY_SIZE = 1024;

// A package of range(0) files of 1 KiB; each iteration replaces range(1) of
// them (in turn, not timed) and times the save. The peer, in the same
// iteration: the same bodies written to a plain file and flushed once.
// The changes stay below half the live data, so no save compacts.
void BM_PackageSave(benchmark::State& State)
{
    const int nStored = (int)State.range(0);
    const int nChanged = (int)State.range(1);
    std::random_device Device;
    const char* pszDir = getenv("QZ_BENCH_DIR");
    // Always a new subfolder, even under QZ_BENCH_DIR, so it can be removed whole at the end.
    fs::path Dir = (pszDir ? fs::path(pszDir) : fs::temp_directory_path()) / ("qzsave-bench-" + std::to_string(Device()));
    fs::create_directories(Dir);
    XWString strPackage = Wide((Dir / "package.idx").string());
    XWString strPlain = Wide((Dir / "plain.bin").string());
    // Bodies are overlapping slices that start 16 bytes apart, giving 64 different ones. The last
    // starts at 63 * 16 = 1008 and ends at 2032, well inside the 65,536 bytes.
    std::vector<unsigned char> Pool(SAVE_BODY_SIZE * 64);
    std::mt19937 Random(3);
    for (unsigned char& c : Pool)
        c = (unsigned char)Random();
    std::vector<XWString> Names;
    char szName[64];
    for (int i = 0; i < nStored; ++i)
    {
        snprintf(szName, sizeof(szName), "data/%03d/file%06d.bin", i % 256, i);
        Names.push_back(Wide(szName));
    }

    IFilePackage* piPackage = CreateFilePackInterface();
    int nResult = piPackage && piPackage->OpenPackage(strPackage.c_str());
    for (int i = 0; nResult && i < nStored; ++i)
        nResult = piPackage->WriteFileData(Names[(size_t)i].c_str(), 1, &Pool[(size_t)(i % 64) * 16],
                                           (unsigned int)SAVE_BODY_SIZE);
    if (nResult)
        nResult = piPackage->SavePackage();
    if (!nResult)
        State.SkipWithError("package set-up failed");

    double dSave = 0, dPlain = 0;
    int64_t nWritten = 0;
    int nNext = 0;
    // Set-up stored every file with stamp 1, so each replacement gets a stamp not used before.
    uint64_t uStamp = 2;
    for (auto _ : State)
    {
        if (!nResult)
            break;
        // nNext carries on between iterations and wraps at nStored: with 50 changes, the first
        // iteration replaces files 0 to 49 and the second 50 to 99.
        for (int j = 0; nResult && j < nChanged; ++j, nNext = (nNext + 1) % nStored)
            nResult = piPackage->WriteFileData(Names[(size_t)nNext].c_str(), uStamp++, &Pool[(size_t)(j % 64) * 16],
                                               (unsigned int)SAVE_BODY_SIZE);
        // Taken after the replacements, so bytes written by WriteFileData itself are in neither
        // the count nor the time, only those of SavePackage.
        int64_t nBefore = BytesWritten();
        auto tStart = std::chrono::steady_clock::now();
        nResult = nResult && piPackage->SavePackage();
        auto tSaved = std::chrono::steady_clock::now();
        nWritten += BytesWritten() - nBefore;

        // The peer's time runs from here through open, truncation, writes, flush and close.
        XOS_FILE hFile = XOsFileOpen(strPlain.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_TRUNCATE);
        nResult = nResult && hFile != XOS_INVALID_FILE;
        for (int j = 0; nResult && j < nChanged; ++j)
        {
            XOsFileChunk Chunk = {&Pool[(size_t)(j % 64) * 16], SAVE_BODY_SIZE};
            nResult = XOsFileWriteAt(hFile, &Chunk, 1, (uint64_t)j * SAVE_BODY_SIZE);
        }
        nResult = nResult && XOsFileSync(hFile);
        if (hFile != XOS_INVALID_FILE)
            XOsFileClose(hFile);
        auto tPlain = std::chrono::steady_clock::now();

        double dThis = std::chrono::duration<double>(tSaved - tStart).count();
        // Only the save is reported as the iteration's time; the plain file's time appears in the
        // counters alone.
        State.SetIterationTime(dThis);
        dSave += dThis;
        dPlain += std::chrono::duration<double>(tPlain - tSaved).count();
        if (!nResult)
            State.SkipWithError("save failed");
    }
    // Released before the folder is removed, since some systems refuse to delete a file that is
    // still open.
    if (piPackage)
        piPackage->Release();
    // Avoids dividing by zero when set-up failed and no iteration ran.
    double dIterations = State.iterations() ? (double)State.iterations() : 1.0;
    State.counters["save_ms"] = dSave * 1000 / dIterations;
    State.counters["plain_ms"] = dPlain * 1000 / dIterations;
    // A value of 2 means the save took twice as long as the plain write and flush.
    State.counters["x_plain"] = dPlain > 0 ? dSave / dPlain : 0;
    // Left out where the byte count is unavailable: each difference would then be -1 - -1 = 0 and
    // look like a real result.
    if (BytesWritten() >= 0)
        State.counters["written_per_save"] = benchmark::Counter((double)nWritten / dIterations,
                                                                benchmark::Counter::kDefaults,
                                                                benchmark::Counter::kIs1024);
    std::error_code Error;
    fs::remove_all(Dir, Error);
}

}  // namespace

// The rows vary the changed count at a fixed stored count and the reverse, to separate the two
// costs. The fixed ten iterations also bound how many files get replaced: at most 5000 * 10 =
// 50,000 of 100,000.
BENCHMARK(BM_PackageSave)
    ->ArgNames({"stored", "changed"})
    ->Args({1000, 1})
    ->Args({1000, 50})
    ->Args({10000, 1})
    ->Args({10000, 100})
    ->Args({10000, 500})
    ->Args({100000, 1})
    ->Args({100000, 100})
    ->Args({100000, 1000})
    ->Args({100000, 5000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Wall time is used because waiting for the disk takes little CPU time. The counts are fixed and
// small since five write iterations already move about 1.15 GB.
BENCHMARK(BM_PlainFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PackageWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainFileRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

BENCHMARK_MAIN();
