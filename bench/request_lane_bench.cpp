// The request lane's pick: highest count first, name order among equals.
// One pass over a map of n queued names that starts no download (every name
// excluded, or unknown to the index) erases all n entries; each pick must
// cost O(log n), not a walk of the whole map.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "Downloader.h"
#include "FileMgr.h"
#include "../tests/support/FileMgrTestAccess.h"
#include "Setting.h"

namespace
{
std::vector<XWString> MakeNames(int nCount)
{
    std::vector<XWString> Names;
    Names.reserve((size_t)nCount);
    for (int i = 0; i < nCount; i++)
    {
        std::string strName = "data/folder" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".dat";
        Names.push_back(XWString(strName.begin(), strName.end()));
    }
    return Names;
}

// Counts from 1 to 8, spread over the names, as misses of a game would be.
int MissCount(int i)
{
    return 1 + (i * 7919) % 8;
}

struct XSettingScope
{
    XSettingScope()
    {
        g_pSetting = new XSetting();
    }
    ~XSettingScope()
    {
        delete g_pSetting;
        g_pSetting = nullptr;
    }
};

void FillRequests(XFileMgr& rFileMgr, const std::vector<XWString>& Names, bool bExclude)
{
    for (size_t i = 0; i < Names.size(); i++)
    {
        for (int n = MissCount((int)i); n > 0; n--)
            rFileMgr.RequestFile(Names[i].c_str());
        if (bExclude)
            rFileMgr.ExcludeFile(Names[i].c_str());
    }
}

void RunLanePass(benchmark::State& State, bool bExclude)
{
    XSettingScope Setting;
    std::vector<XWString> Names = MakeNames((int)State.range(0));

    for (auto _ : State)
    {
        State.PauseTiming();
        XFileMgr* pFileMgr = new XFileMgr();
        FillRequests(*pFileMgr, Names, bExclude);
        State.ResumeTiming();

        pFileMgr->ProcessRequestList();

        State.PauseTiming();
        if (!Inside(pFileMgr).m_RequestFileMap.empty() || !Inside(pFileMgr).m_DownloadList.empty())
            State.SkipWithError("the pass left entries or started a download");
        delete pFileMgr;
        State.ResumeTiming();
    }
    State.SetItemsProcessed(State.iterations() * State.range(0));
}

// Every queued name is excluded: erased without a download.
void BM_RequestLaneExcluded(benchmark::State& State)
{
    RunLanePass(State, true);
}
BENCHMARK(BM_RequestLaneExcluded)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

// Every queued name is unknown to the index: dropped, it can never be stored.
void BM_RequestLaneUnknown(benchmark::State& State)
{
    RunLanePass(State, false);
}
BENCHMARK(BM_RequestLaneUnknown)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

// For comparison: the pick by walking the whole map for every entry, as a
// plain map allows. Quadratic; 100,000 entries would take minutes.
void BM_RequestLaneLinearPick(benchmark::State& State)
{
    std::vector<XWString> Names = MakeNames((int)State.range(0));

    for (auto _ : State)
    {
        State.PauseTiming();
        std::map<XWString, int32_t, XWStringLess> RequestMap;
        for (size_t i = 0; i < Names.size(); i++)
            RequestMap[Names[i]] = MissCount((int)i);
        State.ResumeTiming();

        while (!RequestMap.empty())
        {
            std::map<XWString, int32_t, XWStringLess>::iterator itChosen = RequestMap.begin();
            for (std::map<XWString, int32_t, XWStringLess>::iterator it = RequestMap.begin(); it != RequestMap.end();
                 ++it)
            {
                if (it->second > itChosen->second)
                    itChosen = it;
            }
            RequestMap.erase(itChosen);
        }
    }
    State.SetItemsProcessed(State.iterations() * State.range(0));
}
BENCHMARK(BM_RequestLaneLinearPick)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace

BENCHMARK_MAIN();
