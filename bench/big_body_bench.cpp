// A large body streamed at the server's speed beside a small miss: how long
// the worker's longest pass lasts, how soon the small file becomes readable,
// and how long Clear takes while the large body is still coming.
//
// Runs in the micro-client folder QZ_BIG_BENCH_FOLDER (idle download off;
// bench/worker_bench.py makes it, with nginx on loopback). The game misses
// QZ_BIG_BENCH_BIG (unless empty: the peer run, the small miss alone), waits
// QZ_BIG_BENCH_DELAY_MS (300) and misses QZ_BIG_BENCH_SMALL, asking again
// every 0.2 ms.
//
// BM_LongestPass runs the worker's loop (the steps of XDownloader::Run, then
// its wait) on a thread of the benchmark's own, so that each pass can be
// timed; the wait between passes is not counted. BM_ClearWhileStreaming uses
// the downloader's own worker and times Clear just after the small miss.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Downloader.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "HttpNet.h"
#include "QZPlatform.h"

namespace
{
typedef std::chrono::steady_clock XClock;

std::string Env(const char* pszName, const char* pszDefault = "")
{
    const char* pszValue = getenv(pszName);
    return pszValue ? pszValue : pszDefault;
}

double Ms(XClock::duration Duration)
{
    return std::chrono::duration<double, std::milli>(Duration).count();
}

// Asks for the file every 0.2 ms until a reader comes; -1 after tLimit.
double MissToReadable(const std::string& strName, double fLimitMs, unsigned int* puSize)
{
    XWString strWide(XT2W(strName.c_str(), XENCODE_UTF8).c_str());
    auto tStart = XClock::now();
    for (;;)
    {
        IFileReader* piReader = CreateRemoteFileReader(strWide.c_str());
        if (piReader)
        {
            double fMs = Ms(XClock::now() - tStart);
            *puSize = 0;
            piReader->GetSize(puSize);
            piReader->Release();
            return fMs;
        }
        if (Ms(XClock::now() - tStart) > fLimitMs)
            return -1.0;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool IsReadable(const std::string& strName)
{
    XWString strWide(XT2W(strName.c_str(), XENCODE_UTF8).c_str());
    IFileReader* piReader = CreateRemoteFileReader(strWide.c_str());
    if (piReader)
        piReader->Release();
    return piReader != nullptr;
}

struct XFolder
{
    std::filesystem::path Previous = std::filesystem::current_path();
    explicit XFolder(const std::string& strFolder) { std::filesystem::current_path(strFolder); }
    ~XFolder() { std::filesystem::current_path(Previous); }
};

// The worker's loop of XDownloader::Run, each pass timed.
struct XTimedWorker
{
    std::atomic<bool> bStop{false};
    std::atomic<double> fLongestMs{0.0};
    std::atomic<long> nPasses{0};
    std::thread Thread;

    void Start() { Thread = std::thread([this] { Run(); }); }

    void Stop()
    {
        bStop = true;
        HttpNetSignal();
        Thread.join();
    }

    void Run()
    {
        uint32_t uWindowStart = 0;
        uint64_t uNextRhythm = 0;
        while (!bStop.load())
        {
            auto tStart = XClock::now();
            uint64_t uNow = XOsRealMilliseconds();
            int bRhythmPass = uNow >= uNextRhythm;
            if (bRhythmPass)
                uNextRhythm = uNow + 10;
            int bSteps = RenewDownloadWindow(&uWindowStart);
            size_t uInFlight = g_pFileMgr->GetDownloads().size();
            if (bSteps)
                RunFileMgrSteps(bRhythmPass);
            int bMoreNow = g_pFileMgr->GetDownloads().size() < uInFlight || (bSteps && g_pFileMgr->HasIdleWalkLeft());
            g_pErrorReporter->Process();
            HttpNetExpirePool();
            double fMs = Ms(XClock::now() - tStart);
            if (fMs > fLongestMs.load())
                fLongestMs = fMs;
            nPasses++;
            uNow = XOsRealMilliseconds();
            WaitForWork(bSteps, bMoreNow || uNextRhythm <= uNow ? 0 : (unsigned int)(uNextRhythm - uNow));
        }
    }
};

void BM_LongestPass(benchmark::State& State)
{
    const std::string strFolder = Env("QZ_BIG_BENCH_FOLDER");
    const std::string strBig = Env("QZ_BIG_BENCH_BIG");
    const std::string strSmall = Env("QZ_BIG_BENCH_SMALL");
    const int nDelayMs = atoi(Env("QZ_BIG_BENCH_DELAY_MS", "300").c_str());
    if (strFolder.empty() || strSmall.empty())
    {
        State.SkipWithError("QZ_BIG_BENCH_FOLDER and QZ_BIG_BENCH_SMALL are not set (bench/worker_bench.py sets them)");
        return;
    }
    for (auto _ : State)
    {
        XFolder Folder(strFolder);
        MiniClientSetup();
        g_pFileMgr = new XFileMgr();
        g_pErrorReporter = new XErrorReporter();
        if (!g_pFileMgr->Setup())
        {
            State.SkipWithError("the file manager did not start");
            break;
        }
        g_pErrorReporter->Setup();
        // The exports reach it, as after XDownloader::Setup.
        g_FileMgrGate.Open();
        XTimedWorker Worker;
        Worker.Start();

        auto tStart = XClock::now();
        if (!strBig.empty())
            IsReadable(strBig);
        std::this_thread::sleep_for(std::chrono::milliseconds(nDelayMs));
        unsigned int uSize = 0;
        double fMissMs = MissToReadable(strSmall, 60000.0, &uSize);
        double fBigS = 0.0;
        if (!strBig.empty())
        {
            while (!IsReadable(strBig) && Ms(XClock::now() - tStart) < 600000.0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            fBigS = Ms(XClock::now() - tStart) / 1000.0;
        }
        Worker.Stop();
        State.SetIterationTime(Ms(XClock::now() - tStart) / 1000.0);
        State.counters["longest_pass_ms"] = Worker.fLongestMs.load();
        State.counters["passes"] = (double)Worker.nPasses.load();
        State.counters["miss_ms"] = fMissMs;
        State.counters["big_s"] = fBigS;
        if (fMissMs < 0)
            State.SkipWithError("the small file did not become readable");

        g_FileMgrGate.Close();
        delete g_pErrorReporter;
        g_pErrorReporter = nullptr;
        delete g_pFileMgr;
        g_pFileMgr = nullptr;
        MiniClientClear();
    }
}

void BM_ClearWhileStreaming(benchmark::State& State)
{
    const std::string strFolder = Env("QZ_BIG_BENCH_FOLDER");
    const std::string strBig = Env("QZ_BIG_BENCH_BIG");
    const std::string strSmall = Env("QZ_BIG_BENCH_SMALL");
    const int nDelayMs = atoi(Env("QZ_BIG_BENCH_DELAY_MS", "300").c_str());
    if (strFolder.empty() || strSmall.empty())
    {
        State.SkipWithError("QZ_BIG_BENCH_FOLDER and QZ_BIG_BENCH_SMALL are not set (bench/worker_bench.py sets them)");
        return;
    }
    for (auto _ : State)
    {
        XFolder Folder(strFolder);
        MiniClientSetup();
        XDownloader* pDownloader = new XDownloader();
        if (pDownloader->Setup() != 1)
        {
            delete pDownloader;
            MiniClientClear();
            State.SkipWithError("the downloader did not start");
            break;
        }
        if (!strBig.empty())
            IsReadable(strBig);
        std::this_thread::sleep_for(std::chrono::milliseconds(nDelayMs));
        unsigned int uSize = 0;
        double fMissMs = MissToReadable(strSmall, 60000.0, &uSize);
        // Whether the large body had ended before Clear began.
        bool bBigDone = !strBig.empty() && IsReadable(strBig);
        auto tClear = XClock::now();
        pDownloader->Clear();
        double fClearMs = Ms(XClock::now() - tClear);
        delete pDownloader;
        MiniClientClear();
        State.SetIterationTime(fClearMs / 1000.0);
        State.counters["miss_ms"] = fMissMs;
        State.counters["clear_ms"] = fClearMs;
        State.counters["big_done_before_clear"] = bBigDone ? 1 : 0;
        if (fMissMs < 0)
            State.SkipWithError("the small file did not become readable");
    }
}

BENCHMARK(BM_LongestPass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClearWhileStreaming)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
