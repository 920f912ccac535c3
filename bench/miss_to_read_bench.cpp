// From a game's miss to a readable file: the running downloader (worker
// thread, lanes, HTTP client, CRC check, package write) fetching a 64 KiB
// file from a file server on loopback. Each repetition misses a file of its
// own and asks again every 0.2 ms until a reader comes.
//
// With QZ_MISS_BENCH_FOLDER set it runs instead in that micro-client folder
// (its downloader.ini and index, so idle download may fill in the
// background) and misses the files named one a line in
// QZ_MISS_BENCH_NAMES, each expected to be QZ_MISS_BENCH_SIZE bytes, after
// QZ_MISS_BENCH_WARMUP_MS of running (bench/link_bench.py uses it), under
// SetMaxDownloadSpeed(QZ_MISS_BENCH_MAX_SPEED) when that is set
// (bench/worker_bench.py). On loopback, QZ_MISS_BENCH_KEEP_ALIVE=1 has the
// server keep connections.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/LoopbackFileServer.h"
#include "IndexWriter.h"
#include "Downloader.h"
#include "HttpClient.h"
#include "QZPlatform.h"

namespace
{
const int FILE_COUNT = 200;
const size_t FILE_SIZE = 64 * 1024;

struct XBenchClient
{
    std::filesystem::path Folder;
    std::filesystem::path Previous;
    XLoopbackFileServer Server{600000};
    XDownloader* pDownloader = nullptr;
    int nNext = 0;
    bool bReady = false;
    bool bExternal = false;
    size_t uFileSize = FILE_SIZE;
    std::vector<std::string> Names;

    bool StartExternal(const char* pszFolder)
    {
        const char* pszNames = getenv("QZ_MISS_BENCH_NAMES");
        const char* pszSize = getenv("QZ_MISS_BENCH_SIZE");
        const char* pszWarmup = getenv("QZ_MISS_BENCH_WARMUP_MS");
        std::ifstream NameFile(pszNames ? pszNames : "");
        std::string strLine;
        while (std::getline(NameFile, strLine))
            if (!strLine.empty())
                Names.push_back(strLine);
        if (pszSize)
            uFileSize = (size_t)strtoull(pszSize, nullptr, 10);
        bExternal = true;
        Previous = std::filesystem::current_path();
        std::filesystem::current_path(pszFolder);
        MiniClientSetup();
        pDownloader = new XDownloader();
        bReady = pDownloader->Setup() == 1 && !Names.empty();
        if (const char* pszMaxSpeed = getenv("QZ_MISS_BENCH_MAX_SPEED"))
            SetMaxDownloadSpeed((unsigned int)strtoul(pszMaxSpeed, nullptr, 10));
        if (bReady && pszWarmup)
            std::this_thread::sleep_for(std::chrono::milliseconds(strtoul(pszWarmup, nullptr, 10)));
        return bReady;
    }

    bool Start()
    {
        for (int i = 0; i < FILE_COUNT; i++)
            Names.push_back("files/file" + std::to_string(i) + ".dat");
        std::mt19937 Random(11);
        std::vector<XIndexEntry> Entries;
        Folder = std::filesystem::temp_directory_path() / ("qzdl-bench-" + std::to_string(XOsTickCount()));
        std::filesystem::create_directories(Folder);
        Previous = std::filesystem::current_path();
        std::filesystem::current_path(Folder);

        for (int i = 0; i < FILE_COUNT; i++)
        {
            std::string strName = "files/file" + std::to_string(i) + ".dat";
            std::string strBody(FILE_SIZE, '\0');
            for (char& c : strBody)
                c = (char)Random();
            XIndexEntry Entry;
            Entry.strPath = strName;
            Entry.uCrc = QZ_CRC32(0, strBody.data(), (unsigned int)strBody.size());
            Entry.uStamp = Entry.uCrc;
            Entries.push_back(Entry);
            Server.SetFile("/mini/" + strName, strBody);
        }
        XIndexWriter Writer;
        std::string strIndex, strError;
        for (const XIndexEntry& Entry : Entries)
            Writer.Add(Entry, &strError);
        // QZ_MISS_BENCH_KEEP_ALIVE=1: the loopback server keeps connections
        // alive (as nginx does), so that the misses reuse them.
        const char* pszKeepAlive = getenv("QZ_MISS_BENCH_KEEP_ALIVE");
        Server.SetKeepAlive(pszKeepAlive && atoi(pszKeepAlive) != 0);
        if (!Writer.BuildScrambled(&strIndex, &strError) || !Server.Start())
            return false;
        std::ofstream("package_net.idx", std::ios::binary) << strIndex;
        std::ofstream("downloader.ini") << "[Downloader]\nFileUrlPrefix=http://127.0.0.1:" << Server.GetPort()
                                        << "/mini/\nReoprtUrl=http://127.0.0.1:" << Server.GetPort()
                                        << "/report\nEnableIdleDownload=0\n";

        MiniClientSetup();
        pDownloader = new XDownloader();
        bReady = pDownloader->Setup() == 1;
        return bReady;
    }

    void Stop()
    {
        delete pDownloader;
        pDownloader = nullptr;
        MiniClientClear();
        std::filesystem::current_path(Previous);
        if (bExternal)
            return;
        Server.Stop();
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }
};

XBenchClient* g_pClient = nullptr;

void BM_MissToReadable64KiB(benchmark::State& State)
{
    if (!g_pClient || !g_pClient->bReady)
    {
        State.SkipWithError("no downloader");
        return;
    }
    for (auto _ : State)
    {
        if (g_pClient->nNext >= (int)g_pClient->Names.size())
        {
            State.SkipWithError("out of files");
            break;
        }
        const std::string& strName = g_pClient->Names[(size_t)g_pClient->nNext++];
        XWString strWide(XT2W(strName.c_str(), XENCODE_UTF8).c_str());
        IFileReader* piReader = nullptr;
        int nTries = 0;

        auto tStart = std::chrono::steady_clock::now();
        for (; !piReader && nTries < 1000000; nTries++)
        {
            piReader = CreateRemoteFileReader(strWide.c_str());
            if (!piReader)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        auto tEnd = std::chrono::steady_clock::now();
        State.SetIterationTime(std::chrono::duration<double>(tEnd - tStart).count());

        unsigned int uSize = 0;
        if (!piReader || !piReader->GetSize(&uSize) || uSize != g_pClient->uFileSize)
            State.SkipWithError("the file did not become readable");
        else if (g_pClient->bExternal && nTries <= 1)
            // The background fill got there first: not a miss.
            State.SkipWithError("the file was there before its miss");
        if (piReader)
            piReader->Release();
    }
}

int RepetitionCount()
{
    const char* pszCount = getenv("QZ_MISS_BENCH_REPETITIONS");
    return pszCount ? atoi(pszCount) : 25;
}

BENCHMARK(BM_MissToReadable64KiB)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(RepetitionCount())
    ->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    XBenchClient Client;
    g_pClient = &Client;
    const char* pszFolder = getenv("QZ_MISS_BENCH_FOLDER");
    if (pszFolder ? !Client.StartExternal(pszFolder) : !Client.Start())
        fprintf(stderr, "miss_to_read_bench: the downloader did not start\n");
    benchmark::RunSpecifiedBenchmarks();
    Client.Stop();
    g_pClient = nullptr;
    benchmark::Shutdown();
    return 0;
}
