// From a game's miss to a readable file: the running downloader (worker
// thread, lanes, HTTP client, CRC check, package write) fetching a 64 KiB
// file from a file server on loopback. Each repetition misses a file of its
// own and asks again every 0.2 ms until a reader comes; once with a new
// connection per file, once over connections that the server keeps.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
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

    bool Start()
    {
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
        Server.Stop();
        std::filesystem::current_path(Previous);
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }
};

XBenchClient* g_pClient = nullptr;

// State.range(0): 1 when the server keeps connections alive (the misses
// then reuse them), 0 when it closes each after its response.
void BM_MissToReadable64KiB(benchmark::State& State)
{
    if (!g_pClient || !g_pClient->bReady)
    {
        State.SkipWithError("no downloader");
        return;
    }
    g_pClient->Server.SetKeepAlive(State.range(0) != 0);
    for (auto _ : State)
    {
        if (g_pClient->nNext >= FILE_COUNT)
        {
            State.SkipWithError("out of files");
            break;
        }
        std::string strName = "files/file" + std::to_string(g_pClient->nNext++) + ".dat";
        XWString strWide(XT2W(strName.c_str(), XENCODE_UTF8).c_str());
        IFileReader* piReader = nullptr;

        auto tStart = std::chrono::steady_clock::now();
        for (int nTry = 0; !piReader && nTry < 100000; nTry++)
        {
            piReader = CreateRemoteFileReader(strWide.c_str());
            if (!piReader)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        auto tEnd = std::chrono::steady_clock::now();
        State.SetIterationTime(std::chrono::duration<double>(tEnd - tStart).count());

        unsigned int uSize = 0;
        if (!piReader || !piReader->GetSize(&uSize) || uSize != FILE_SIZE)
            State.SkipWithError("the file did not become readable");
        if (piReader)
            piReader->Release();
    }
}
BENCHMARK(BM_MissToReadable64KiB)
    ->ArgName("kept_alive")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(25)
    ->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    XBenchClient Client;
    g_pClient = &Client;
    if (!Client.Start())
        fprintf(stderr, "miss_to_read_bench: the downloader did not start\n");
    benchmark::RunSpecifiedBenchmarks();
    Client.Stop();
    g_pClient = nullptr;
    benchmark::Shutdown();
    return 0;
}
