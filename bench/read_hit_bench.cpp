// A hit through the game's exports: CreateRemoteFileReader on a file that
// the cache package holds, a read of the whole file, Release; on one and on
// eight threads at once, with the downloader set up by XDownloader::Setup
// (the worker completes the client at once: every file is stored). This is
// the path that the gate in front of the file manager sits on, so its cost
// per call shows here (docs/benchmarks.md).
#include <benchmark/benchmark.h>

#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Downloader.h"
#include "IFilePackage.h"
#include "IndexWriter.h"
#include "QZPlatform.h"

namespace
{
const int FILE_COUNT = 64;
const size_t FILE_SIZE = 4096;

std::string NameOf(int i)
{
    return "data/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
}

std::string ContentOf(int i)
{
    std::string strBody(FILE_SIZE, '\0');
    for (size_t j = 0; j < FILE_SIZE; j++)
        strBody[j] = (char)(i * 31 + j * 7);
    return strBody;
}

XWString WideOf(const std::string& strName)
{
    return XWString(strName.begin(), strName.end());
}

struct XHitClient
{
    std::filesystem::path Folder;
    std::filesystem::path Previous;
    XDownloader* pDownloader = nullptr;
    std::vector<XWString> Names;
    std::vector<std::string> Contents;
    bool bReady = false;

    bool Start()
    {
        Folder = std::filesystem::temp_directory_path() / ("qzdl-hit-" + std::to_string(XOsTickCount()));
        std::filesystem::create_directories(Folder);
        Previous = std::filesystem::current_path();
        std::filesystem::current_path(Folder);

        XIndexWriter Writer;
        std::string strIndex, strError;
        IFilePackage* piPackage = CreateFilePackInterface();
        if (!piPackage || !piPackage->OpenPackage(QZW("package.idx")))
            return false;
        for (int i = 0; i < FILE_COUNT; i++)
        {
            std::string strBody = ContentOf(i);
            XIndexEntry Entry;
            Entry.strPath = NameOf(i);
            Entry.uCrc = QZ_CRC32(0, strBody.data(), (unsigned int)strBody.size());
            Entry.uStamp = Entry.uCrc;
            Writer.Add(Entry, &strError);
            Names.push_back(WideOf(NameOf(i)));
            Contents.push_back(strBody);
            piPackage->WriteFileData(Names.back().c_str(), Entry.uStamp, strBody.data(), (unsigned int)FILE_SIZE);
        }
        int bSaved = piPackage->SavePackage();
        piPackage->Release();
        if (!bSaved || !Writer.BuildScrambled(&strIndex, &strError))
            return false;
        std::ofstream("package_net.idx", std::ios::binary) << strIndex;
        // Nothing is fetched: every file is there, and nothing listens.
        std::ofstream("downloader.ini") << "[Downloader]\nFileUrlPrefix=http://127.0.0.1:9/mini/\n"
                                           "ReoprtUrl=http://127.0.0.1:9/report\nEnableIdleDownload=0\n";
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
        std::error_code Error;
        std::filesystem::remove_all(Folder, Error);
    }
};

XHitClient* g_pClient = nullptr;

void BM_ReadHit(benchmark::State& State)
{
    if (State.thread_index() == 0)
    {
        g_pClient = new XHitClient();
        if (!g_pClient->Start())
            State.SkipWithError("the client could not be set up");
    }
    // Google Benchmark starts the timed loop of every thread together,
    // after the set-up of thread 0 above.
    std::string strBuffer(FILE_SIZE, '\0');
    int i = State.thread_index() * 7;
    int64_t nBad = 0;
    for (auto _ : State)
    {
        if (!g_pClient->bReady)
            break;
        int nFile = i++ % FILE_COUNT;
        IFileReader* piReader = CreateRemoteFileReader(g_pClient->Names[(size_t)nFile].c_str());
        if (!piReader)
        {
            nBad++;
            continue;
        }
        unsigned int uRead = piReader->Read(&strBuffer[0], (unsigned int)FILE_SIZE);
        if (uRead != FILE_SIZE || memcmp(strBuffer.data(), g_pClient->Contents[(size_t)nFile].data(), FILE_SIZE))
            nBad++;
        piReader->Release();
    }
    State.SetItemsProcessed(State.iterations());
    if (nBad)
        State.SkipWithError("a hit failed or read wrong bytes");
    if (State.thread_index() == 0)
    {
        // The others have left the loop: the timed region ends for all
        // threads together.
        g_pClient->Stop();
        delete g_pClient;
        g_pClient = nullptr;
    }
}
} // namespace

BENCHMARK(BM_ReadHit)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
