// The count of files present that a progress line asks for four times a
// second (GetMiniClientFileCounts), beside its peer in the same run: the
// walk of the whole index with a package lookup per file, which is what
// the count cost before it was kept. Indexes of 1,000 to 100,000 files in
// folders of 100, half of them stored.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "Downloader.h"
#include "FileMgr.h"
#include "IndexWriter.h"
#include "QZPlatform.h"
#include "Setting.h"

namespace
{
std::string FileName(int i)
{
    return "data/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
}

// A micro client of nCount files, half stored, in a folder of its own; the
// file manager stays set up for every benchmark of that size.
class XClient
{
public:
    explicit XClient(int nCount)
    {
        char szTemplate[] = "/tmp/qz_counts_XXXXXX";
        m_strFolder = mkdtemp(szTemplate) ? szTemplate : "";
        m_strPrevious = std::filesystem::current_path().string();
        if (m_strFolder.empty() || chdir(m_strFolder.c_str()) != 0)
            return;

        XIndexWriter Writer;
        std::string strError;
        std::string strIndex;
        for (int i = 0; i < nCount; i++)
        {
            XIndexEntry Entry;
            Entry.strPath = FileName(i);
            Entry.uStamp = 1000;
            Entry.uCrc = 0;
            Writer.Add(Entry, &strError);
        }
        Writer.BuildScrambled(&strIndex, &strError);
        FILE* pFile = fopen("package_net.idx", "wb");
        if (!pFile)
            return;
        fwrite(strIndex.data(), 1, strIndex.size(), pFile);
        fclose(pFile);

        g_pSetting = new XSetting();
        m_pFileMgr = new XFileMgr();
        g_pFileMgr = m_pFileMgr;
        if (!m_pFileMgr->Setup())
            return;
        g_FileMgrGate.Open();
        for (int i = 0; i < nCount; i += 2)
        {
            std::string strName = FileName(i);
            XWString strWide(strName.begin(), strName.end());
            m_pFileMgr->WriteCachePackageFile(strWide.c_str(), 1000, "x", 1);
        }
        m_bReady = true;
    }
    ~XClient()
    {
        g_FileMgrGate.Close();
        delete m_pFileMgr;
        g_pFileMgr = nullptr;
        delete g_pSetting;
        g_pSetting = nullptr;
        if (!m_strPrevious.empty() && chdir(m_strPrevious.c_str()) != 0)
            return;
        std::error_code Error;
        if (!m_strFolder.empty())
            std::filesystem::remove_all(m_strFolder, Error);
    }

    bool m_bReady = false;
    XFileMgr* m_pFileMgr = nullptr;

private:
    std::string m_strFolder;
    std::string m_strPrevious;
};

std::map<int, std::unique_ptr<XClient> > g_Clients;

XFileMgr* ClientOf(benchmark::State& State)
{
    int nCount = (int)State.range(0);
    if (!g_Clients.count(nCount))
    {
        // One client at a time: each holds the lock of its own folder.
        g_Clients.clear();
        g_Clients[nCount].reset(new XClient(nCount));
    }
    if (!g_Clients[nCount]->m_bReady)
    {
        State.SkipWithError("the client could not be set up");
        return nullptr;
    }
    return g_Clients[nCount]->m_pFileMgr;
}

void CheckCounts(benchmark::State& State, int nPresent, int nTotal)
{
    int nCount = (int)State.range(0);
    if (nTotal != nCount || nPresent != (nCount + 1) / 2)
        State.SkipWithError("wrong counts");
}

void BM_FileCountsKept(benchmark::State& State)
{
    XFileMgr* pFileMgr = ClientOf(State);
    int nPresent = 0;
    int nTotal = 0;
    if (!pFileMgr)
        return;
    for (auto _ : State)
    {
        GetMiniClientFileCounts(&nPresent, &nTotal);
        benchmark::DoNotOptimize(nPresent);
    }
    CheckCounts(State, nPresent, nTotal);
}

void BM_FileCountsByWalk(benchmark::State& State)
{
    XFileMgr* pFileMgr = ClientOf(State);
    int nPresent = 0;
    int nTotal = 0;
    if (!pFileMgr)
        return;
    for (auto _ : State)
    {
        pFileMgr->CountFilesByWalk(&nPresent, &nTotal);
        benchmark::DoNotOptimize(nPresent);
    }
    CheckCounts(State, nPresent, nTotal);
}
} // namespace

BENCHMARK(BM_FileCountsKept)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FileCountsByWalk)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
