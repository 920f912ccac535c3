// The download-rate limit against a file server on loopback that sends as
// fast as the client reads: the rate achieved over the run beside the limit
// set, as a ratio, for one and for five downloads in flight, with the
// receive buffers the system gives. Also the largest single 1000 ms window
// beside the limit.
//
// The passes are the worker's own (RenewDownloadWindow, RunFileMgrSteps,
// XErrorReporter::Process, then 10 ms of sleep), run on the benchmark's
// thread so that every window's count is read just before the window
// closes. Each run lasts QZ_RATE_BENCH_SECONDS (10 unless set).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/LoopbackFileServer.h"
#include "Downloader.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "../tests/support/FileMgrTestAccess.h"
#include "IndexWriter.h"
#include "QZPlatform.h"
#include "Setting.h"

namespace
{
// Every file has the same body: the server keeps one copy, the index one CRC.
const int FILE_COUNT = 400;
const size_t FILE_SIZE = 4 * 1024 * 1024;

double RunSeconds()
{
    const char* pszValue = getenv("QZ_RATE_BENCH_SECONDS");
    double fSeconds = pszValue ? atof(pszValue) : 0.0;
    return fSeconds > 0.0 ? fSeconds : 10.0;
}

std::string FileName(int i)
{
    return "files/file" + std::to_string(i) + ".dat";
}

struct XRateClient
{
    std::filesystem::path Folder;
    std::filesystem::path Previous;
    XLoopbackFileServer Server{600000};
    bool bReady = false;

    bool Start()
    {
        std::string strBody(FILE_SIZE, '\0');
        uint32_t uSeed = 7;
        for (char& c : strBody)
        {
            uSeed = uSeed * 1103515245u + 12345u;
            c = (char)(uSeed >> 24);
        }
        XServedAnswer Answer;
        Answer.strBody = strBody;
        Server.SetDefault(Answer);

        XIndexWriter Writer;
        std::string strIndex, strError;
        for (int i = 0; i < FILE_COUNT; i++)
        {
            XIndexEntry Entry;
            Entry.strPath = FileName(i);
            Entry.uCrc = QZ_CRC32(0, strBody.data(), (unsigned int)strBody.size());
            Entry.uStamp = 1000 + (uint32_t)i;
            Writer.Add(Entry, &strError);
        }
        if (!Writer.BuildScrambled(&strIndex, &strError) || !Server.Start())
            return false;

        Folder = std::filesystem::temp_directory_path() / ("qzdl-rate-bench-" + std::to_string(XOsTickCount()));
        std::filesystem::create_directories(Folder);
        Previous = std::filesystem::current_path();
        std::filesystem::current_path(Folder);
        std::ofstream("package_net.idx", std::ios::binary) << strIndex;
        std::ofstream("downloader.ini") << "[Downloader]\nFileUrlPrefix=http://127.0.0.1:" << Server.GetPort()
                                        << "/mini/\nReoprtUrl=http://127.0.0.1:" << Server.GetPort()
                                        << "/report\nEnableIdleDownload=0\n";

        MiniClientSetup();
        g_pFileMgr = new XFileMgr();
        g_pErrorReporter = new XErrorReporter();
        bReady = g_pFileMgr->Setup() != 0;
        g_pErrorReporter->Setup();
        if (bReady)
            g_FileMgrGate.Open();
        return bReady;
    }

    void Stop()
    {
        g_FileMgrGate.Close();
        delete g_pErrorReporter;
        g_pErrorReporter = nullptr;
        delete g_pFileMgr;
        g_pFileMgr = nullptr;
        MiniClientClear();
        Server.Stop();
        if (!Previous.empty())
            std::filesystem::current_path(Previous);
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }
};

// range(0): the limit in bytes per second; range(1): downloads in flight.
void BM_RateLimit(benchmark::State& State)
{
    const uint32_t uLimit = (uint32_t)State.range(0);
    const size_t uDownloads = (size_t)State.range(1);
    const double fSeconds = RunSeconds();

    for (auto _ : State)
    {
        XRateClient Client;
        if (!Client.Start())
        {
            Client.Stop();
            State.SkipWithError("the client did not start");
            return;
        }
        SetMaxDownloadSpeed(uLimit);
        g_uDownloadedBytes = 0;

        uint64_t uTotal = 0;
        uint32_t uLargestWindow = 0;
        uint32_t uWindowStart = 0;
        int nNextFile = 0;
        bool bRequested = false;
        bool bOutOfFiles = false;
        auto tStart = std::chrono::steady_clock::now();
        auto tEnd = tStart + std::chrono::duration<double>(fSeconds);

        while (std::chrono::steady_clock::now() < tEnd)
        {
            // Keep the downloads in flight topped up; the request lane takes
            // the names in the next pass that runs the file manager's steps.
            if (!bRequested && Inside(g_pFileMgr).m_DownloadList.size() < uDownloads)
            {
                for (size_t i = Inside(g_pFileMgr).m_DownloadList.size(); i < uDownloads; i++)
                {
                    if (nNextFile >= FILE_COUNT)
                    {
                        bOutOfFiles = true;
                        break;
                    }
                    XWString strName(XT2W(FileName(nNextFile++).c_str(), XENCODE_UTF8).c_str());
                    g_pFileMgr->RequestFile(strName.c_str());
                }
                bRequested = true;
            }

            uint32_t uBefore = g_uDownloadedBytes.load();
            uint32_t uStartBefore = uWindowStart;
            int bRun = RenewDownloadWindow(&uWindowStart);
            if (uWindowStart != uStartBefore)
            {
                uTotal += uBefore;
                uLargestWindow = std::max(uLargestWindow, uBefore);
            }
            if (bRun)
            {
                RunFileMgrSteps();
                bRequested = false;
            }
            g_pErrorReporter->Process();
            XOsSleep(10);
        }
        double fElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
        uTotal += g_uDownloadedBytes.load();
        State.SetIterationTime(fElapsed);

        double fRate = (double)uTotal / fElapsed;
        State.counters["limit_Bps"] = uLimit;
        State.counters["rate_Bps"] = fRate;
        State.counters["rate_per_limit"] = fRate / uLimit;
        State.counters["largest_window_per_limit"] = (double)uLargestWindow / uLimit;
        State.counters["downloads"] = (double)uDownloads;
        if (bOutOfFiles)
            State.SkipWithError("ran out of files: the rate is understated");

        SetMaxDownloadSpeed(0xFFFFFFFFu);
        Client.Stop();
    }
}
BENCHMARK(BM_RateLimit)
    ->ArgsProduct({{64000, 300000, 1000000, 5000000}, {1, 5}})
    ->ArgNames({"limit", "downloads"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
} // namespace

BENCHMARK_MAIN();
