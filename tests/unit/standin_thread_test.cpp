// XThread of the stand-in platform library.
#include <errno.h>

#include <atomic>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <gtest/gtest.h>

#include "QZPlatform.h"

namespace
{
// The two sides share this without a lock. The plain fields are written by the job before it
// stores bDone, and the tests read them only after a wait or after seeing bDone set. pSelf goes
// the other way and must be set before Create.
struct XJob
{
    std::atomic<int> bGate{0};
    std::atomic<int> nRuns{0};
    std::atomic<int> bDone{0};
    size_t uStackSize = 0;
    XThread* pSelf = nullptr;
    // Starts at -1, so a 0 afterwards shows that the wait was called and failed, not that it was
    // skipped.
    int nSelfWait = -1;
};

// Keeps the job alive until the test opens the gate, so checks made before that do not race with
// the job finishing.
void WaitGate(XJob* pJob)
{
    while (!pJob->bGate.load())
        std::this_thread::yield();
}

// The stack the calling thread may grow to: its reservation on Windows.
size_t CurrentStackSize()
{
#if defined(_WIN32)
    // The regions of the one allocation that holds this frame, from its
    // base up to the stack's top.
    MEMORY_BASIC_INFORMATION Info;
    if (!VirtualQuery(&Info, &Info, sizeof(Info)))
        return 0;
    void* pvAllocation = Info.AllocationBase;
    size_t uSize = 0;
    while (VirtualQuery((char*)pvAllocation + uSize, &Info, sizeof(Info)) && Info.AllocationBase == pvAllocation)
        uSize += Info.RegionSize;
    return uSize;
#else
    size_t uSize = 0;
    pthread_attr_t Attr;
    if (pthread_getattr_np(pthread_self(), &Attr) == 0)
    {
        pthread_attr_getstacksize(&Attr, &uSize);
        pthread_attr_destroy(&Attr);
    }
    return uSize;
#endif
}

void RunJob(void* pvParam)
{
    XJob* pJob = (XJob*)pvParam;
    WaitGate(pJob);
    pJob->uStackSize = CurrentStackSize();
    if (pJob->pSelf)
        pJob->nSelfWait = pJob->pSelf->WaitForExit();
    // Counted before bDone is set, so a test that spins on bDone instead of waiting still reads
    // the final count.
    pJob->nRuns++;
    pJob->bDone = 1;
}

TEST(XThreadTest, WaitReturnsAfterTheFunctionWithItsParameter)
{
    XJob Job;
    XThread Thread;
    // An arbitrary value that has to survive both Create and WaitForExit.
    errno = 9753;
    ASSERT_TRUE(Thread.Create(RunJob, &Job));
    // The gate is still closed, so the job cannot have finished, however the threads are
    // scheduled.
    EXPECT_EQ(Job.bDone.load(), 0);
    Job.bGate = 1;
    EXPECT_TRUE(Thread.WaitForExit());
    EXPECT_EQ(errno, 9753);
    EXPECT_EQ(Job.bDone.load(), 1);
    EXPECT_EQ(Job.nRuns.load(), 1);
    // A game's thread has 1 MiB of stack, the system's default is larger.
    EXPECT_GE(Job.uStackSize, 1024u * 1024u);
    // Leaves less than 64 KiB of slack: sizes from 1048576 up to 1114111 bytes pass.
    EXPECT_LT(Job.uStackSize, 1024u * 1024u + 65536u);
    EXPECT_TRUE(Thread.WaitForExit());
}

TEST(XThreadTest, WaitWithoutThreadReturnsAtOnce)
{
    XThread Thread;
    EXPECT_TRUE(Thread.WaitForExit());
    EXPECT_TRUE(Thread.WaitForExit());
    // A refused Create must leave the object without a thread, so the wait after it returns at
    // once.
    EXPECT_FALSE(Thread.Create(NULL, NULL));
    EXPECT_TRUE(Thread.WaitForExit());
}

TEST(XThreadTest, CopiesShareTheOneThread)
{
    XJob Job;
    XThread* pOriginal = new XThread;
    ASSERT_TRUE(pOriginal->Create(RunJob, &Job));
    // The job is held at its gate here, so the copy and the assignments are made while the thread
    // is running.
    XThread Copy(*pOriginal);
    XThread Assigned;
    Assigned = *pOriginal;
    XThread& rSame = Assigned;
    // A self-assignment through the reference. Assigned must still name the thread, as its wait
    // after the original's deletion checks.
    Assigned = rSame;
    Job.bGate = 1;
    EXPECT_TRUE(Copy.WaitForExit());
    EXPECT_EQ(Job.bDone.load(), 1);
    EXPECT_TRUE(pOriginal->WaitForExit());
    delete pOriginal;
    EXPECT_TRUE(Assigned.WaitForExit());
    EXPECT_EQ(Job.nRuns.load(), 1);
}

TEST(XThreadTest, CreateAgainOnlyAfterWaiting)
{
    XJob First, Second;
    XThread Thread;
    ASSERT_TRUE(Thread.Create(RunJob, &First));
    // Refused because the first thread has not been waited for. A thread started here all the same
    // would run Second as well and spoil its count of 1.
    EXPECT_FALSE(Thread.Create(RunJob, &Second));
    XThread Earlier(Thread);
    First.bGate = 1;
    ASSERT_TRUE(Thread.WaitForExit());
    ASSERT_TRUE(Thread.Create(RunJob, &Second));
    // The earlier copy still names the first thread, already waited for.
    EXPECT_TRUE(Earlier.WaitForExit());
    // The second job is still behind its gate, so an Earlier that followed Thread to the new
    // thread would have blocked instead of returning.
    EXPECT_EQ(Second.bDone.load(), 0);
    Second.bGate = 1;
    EXPECT_TRUE(Thread.WaitForExit());
    EXPECT_EQ(First.nRuns.load(), 1);
    EXPECT_EQ(Second.nRuns.load(), 1);
}

TEST(XThreadTest, WaitOnItselfFailsInsteadOfHanging)
{
    XJob Job;
    XThread Thread;
    Job.pSelf = &Thread;
    ASSERT_TRUE(Thread.Create(RunJob, &Job));
    // Opened only after Create has returned, so Thread is fully set up when the job calls
    // WaitForExit on it.
    Job.bGate = 1;
    EXPECT_TRUE(Thread.WaitForExit());
    EXPECT_EQ(Job.nSelfWait, 0);
}

// A thread whose own handles are all gone starts and waits for another one:
// the wait must be a real one, even when the new handle's state takes the
// memory of the old.
struct XOrphan
{
    std::atomic<int> bHandOver{0};
    XThread* pLastCopy = nullptr;
    XJob Inner;
    int nInnerWait = -1;
    int nInnerDoneAtWait = -1;
    std::atomic<int> bDone{0};
};

void RunOrphan(void* pvParam)
{
    XOrphan* pOrphan = (XOrphan*)pvParam;
    while (!pOrphan->bHandOver.load())
        sched_yield();
    // This drops the last handle of the thread that is running this very function. The Thread
    // created next may get the same memory, and its wait must not take the new thread for the
    // calling one.
    delete pOrphan->pLastCopy;
    XThread Thread;
    if (Thread.Create(RunJob, &pOrphan->Inner))
    {
        pOrphan->Inner.bGate = 1;
        pOrphan->nInnerWait = Thread.WaitForExit();
        // Read straight after the wait: 1 means that the inner job had really finished by then.
        pOrphan->nInnerDoneAtWait = pOrphan->Inner.bDone.load();
    }
    pOrphan->bDone = 1;
}

TEST(XThreadTest, OrphanedThreadWaitsForItsOwnThreads)
{
    XOrphan Orphan;
    {
        XThread Thread;
        ASSERT_TRUE(Thread.Create(RunOrphan, &Orphan));
        Orphan.pLastCopy = new XThread(Thread);
    }
    // Set after the inner scope has destroyed Thread, so pLastCopy is by now the only handle left.
    Orphan.bHandOver = 1;
    // No handle remains to wait on. Orphan lives on this stack, so the test must stay until bDone,
    // the thread's last access to it.
    while (!Orphan.bDone.load())
        sched_yield();
    EXPECT_EQ(Orphan.nInnerWait, 1);
    EXPECT_EQ(Orphan.nInnerDoneAtWait, 1);
}

TEST(XThreadTest, ThreadOutlivesHandlesThatNeverWaited)
{
    XJob Job;
    {
        XThread Thread;
        ASSERT_TRUE(Thread.Create(RunJob, &Job));
        XThread Copy(Thread);
    }
    // Both handles were destroyed while the thread stood at its gate, so the job can finish only
    // if the thread lives on without them.
    Job.bGate = 1;
    while (!Job.bDone.load())
        std::this_thread::yield();
    EXPECT_EQ(Job.nRuns.load(), 1);
}
}  // namespace
