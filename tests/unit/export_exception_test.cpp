// No exception reaches the game: an allocation that fails inside an export
// or a step of the worker ends there, as one log line.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <new>
#include <string>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "HttpClient.h"
#include "LogCapture.h"

// The sanitizers' run-times own operator new (the platform library's
// blocks would come from theirs and go back to this one): no hook there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QZ_ALLOCATION_HOOK 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QZ_ALLOCATION_HOOK 0
#endif
#endif
#ifndef QZ_ALLOCATION_HOOK
#define QZ_ALLOCATION_HOOK 1
#endif

namespace
{
// Allocations of this thread still to go before the one that fails; 0
// while none is to fail. Other threads (the loopback servers) never fail.
thread_local long t_lAllocationsLeft = 0;
thread_local bool t_bAllocationFailed = false;

void FailAllocation(long lNumber)
{
    t_bAllocationFailed = false;
    t_lAllocationsLeft = lNumber;
}

// Whether the allocation chosen by FailAllocation failed; no later one will.
bool AllocationFailed()
{
    t_lAllocationsLeft = 0;
    return t_bAllocationFailed;
}
} // namespace

#if QZ_ALLOCATION_HOOK
// The hook's blocks come from malloc and go back to free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t uSize)
{
    if (t_lAllocationsLeft > 0 && --t_lAllocationsLeft == 0)
    {
        t_bAllocationFailed = true;
        throw std::bad_alloc();
    }
    void* pvBlock = malloc(uSize ? uSize : 1);
    if (!pvBlock)
        throw std::bad_alloc();
    return pvBlock;
}

void operator delete(void* pvBlock) noexcept
{
    free(pvBlock);
}

void operator delete(void* pvBlock, size_t) noexcept
{
    free(pvBlock);
}
#endif

namespace
{
const char* const EXCEPTION_LINE = "[Downloader] exception in ";

class ExportExceptions : public XDownloadTest
{
protected:
    void SetUp() override
    {
        XDownloadTest::SetUp();
#if !QZ_ALLOCATION_HOOK
        GTEST_SKIP() << "operator new belongs to the sanitizer's run-time here";
#endif
    }

    // The request map and its order index hold the same entries.
    void ExpectRequestsConsistent(const std::string& strWhere)
    {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        EXPECT_EQ(Inside(g_pFileMgr).m_RequestOrder.size(), Inside(g_pFileMgr).m_RequestFileMap.size()) << strWhere;
    }

    // Makes the 1st, 2nd, ... allocation of Call fail in turn, up to
    // lMost or until Call makes fewer allocations than that. Nothing may
    // escape Call, the queues stay whole, and each failure logs at most one
    // line containing strLine and no other line containing strOthers ("":
    // no other line at all). Returns how many lines named strLine.
    long FailEachAllocation(const std::string& strName, long lMost, const std::function<void()>& Call,
                            const std::string& strLine, const std::string& strOthers,
                            const std::function<void()>& Prepare = nullptr)
    {
        long lLogged = 0;
        for (long lNumber = 1; lNumber < lMost; lNumber++)
        {
            std::string strWhere = strName + ", allocation " + std::to_string(lNumber);
            if (Prepare)
                Prepare();
            XLogCapture Log;
            bool bEscaped = false;

            FailAllocation(lNumber);
            try
            {
                Call();
            }
            catch (...)
            {
                bEscaped = true;
            }
            bool bFailed = AllocationFailed();

            EXPECT_FALSE(bEscaped) << strWhere;
            ExpectRequestsConsistent(strWhere);
            // The call made fewer allocations: each of them has failed once.
            if (!bFailed)
                break;
            size_t uLines = Log.CountContaining(strLine);
            EXPECT_LE(uLines, 1u) << strWhere;
            EXPECT_EQ(Log.CountContaining(strOthers), uLines) << strWhere;
            lLogged += (long)uLines;
        }
        return lLogged;
    }
};

// Every allocation of each intake call fails once in turn: none throws out
// of the export, a failure that reaches the export is one log line naming
// it (the platform handles some of its own), and the queues stay whole.
TEST_F(ExportExceptions, AnAllocationThatFailsInAnIntakeCallStopsAtTheExport)
{
    // Long enough that every copy of the name takes memory of its own.
    const std::string strPath = "maps/a-name-well-beyond-the-short-string-buffer.dat";
    SetUpClient({{strPath, "content"}});
    const XWString strName = W(strPath);
    struct XIntake
    {
        const char* pszExport;
        std::function<void()> Call;
    };
    const XIntake Intakes[] = {
        {"PreloadFile", [&] { PreloadFile(strName.c_str()); }},
        {"ExcludeFile", [&] { ExcludeFile(strName.c_str()); }},
        // Missing: the miss goes into the request map.
        {"CreateRemoteFileReader", [&] { EXPECT_EQ(CreateRemoteFileReader(strName.c_str()), nullptr); }},
    };

    for (const XIntake& Intake : Intakes)
    {
        // That line and nothing else.
        long lLogged = FailEachAllocation(Intake.pszExport, 1000, Intake.Call,
                                          EXCEPTION_LINE + std::string(Intake.pszExport) + ": ", "");
        EXPECT_GT(lLogged, 0) << Intake.pszExport;
    }

    // Nothing is broken for the calls that follow.
    EXPECT_EQ(IsPreloadListEmpty(), 0);
    EXPECT_EQ(CreateRemoteFileReader(strName.c_str()), nullptr);
    {
        XOsLockGuard Guard(&Inside(g_pFileMgr).m_RequestLock);
        EXPECT_EQ(Inside(g_pFileMgr).m_RequestFileMap.count(strName), 1u);
    }
    ExpectRequestsConsistent("after the failures");
}

// The same for the worker's pass: a failed allocation in any step is one
// log line naming the step, and the pass goes on.
TEST_F(ExportExceptions, AnAllocationThatFailsInAStepOfThePassStopsAtTheStep)
{
    SetUpClient({{"a.dat", "a"}, {"b.dat", "b"}});

    // Every pass starts alike, both files missed and none in flight, so that
    // the numbers walk through the allocations of the same pass. A failed
    // step may log its own failure too, but no other exception.
    long lLogged = FailEachAllocation("the pass", 300, [] { RunFileMgrSteps(); },
                                      EXCEPTION_LINE + std::string("XFileMgr::"), EXCEPTION_LINE, [] {
                                          Inside(g_pFileMgr).m_DownloadList.clear();
                                          g_pFileMgr->RequestFile(W("a.dat").c_str());
                                          g_pFileMgr->RequestFile(W("b.dat").c_str());
                                      });
    EXPECT_GT(lLogged, 0);
}
} // namespace
