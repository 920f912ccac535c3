// Critical sections and interlocked counters of the OS layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "XOs.h"

namespace
{

// Four threads of 20000 rounds make 80000 increments, which int32_t and a 32-bit long both hold
// without overflow.
const int kThreads = 4;
const int kRounds = 20000;

// Entered again by its owner, as Windows allows; the compiler's lock rules
// know no such locks.
void CountUnderNestedLock(XOsCriticalSection* pLock, long* pnCounter) QZ_NO_THREAD_SAFETY_ANALYSIS
{
    // Both guards take the same lock on the same thread, so the second would wait for itself if
    // the owner could not enter again.
    XOsLockGuard Outer(pLock);
    XOsLockGuard Inner(pLock);
    // Reading and writing back are two steps on a plain long, so two threads inside at once would
    // read the same value and lose a count.
    long nValue = *pnCounter;
    *pnCounter = nValue + 1;
}

TEST(OsCriticalSectionTest, ExcludesOtherThreadsAndLetsTheOwnerReenter)
{
    XOsCriticalSection Lock;
    XOsInitCriticalSection(&Lock, 4000);
    long nCounter = 0;

    std::vector<std::thread> Threads;
    for (int i = 0; i < kThreads; ++i)
        Threads.emplace_back([&Lock, &nCounter] {
            for (int j = 0; j < kRounds; ++j)
                CountUnderNestedLock(&Lock, &nCounter);
        });
    for (std::thread& Thread : Threads)
        Thread.join();

    EXPECT_EQ(nCounter, (long)kThreads * kRounds);
    XOsDeleteCriticalSection(&Lock);
}

TEST(OsInterlockedTest, ReturnsEachNewValueOnce)
{
    volatile int32_t nValue = 0;
    // Sized before the threads start. Each thread appends to its own inner vector, so the vectors
    // need no lock.
    std::vector<std::vector<int32_t>> Seen(kThreads);

    std::vector<std::thread> Threads;
    for (int i = 0; i < kThreads; ++i)
        Threads.emplace_back([&nValue, &Seen, i] {
            for (int j = 0; j < kRounds; ++j)
                Seen[i].push_back(XOsInterlockedIncrement(&nValue));
        });
    for (std::thread& Thread : Threads)
        Thread.join();

    std::vector<int32_t> All;
    for (const std::vector<int32_t>& Values : Seen)
        All.insert(All.end(), Values.begin(), Values.end());
    // Sorted, the results must read 1, 2 and so on to 80000; a value handed out twice fails at its
    // second place.
    std::sort(All.begin(), All.end());
    ASSERT_EQ(All.size(), (size_t)kThreads * kRounds);
    for (size_t i = 0; i < All.size(); ++i)
        ASSERT_EQ(All[i], (int32_t)i + 1) << "each new value exactly once";

    // The counter stands at 80000, so one decrement returns the new value 79999.
    EXPECT_EQ(XOsInterlockedDecrement(&nValue), kThreads * kRounds - 1);
}

TEST(OsInterlockedTest, DecrementReachesZeroAndBelow)
{
    // A reference count: the caller that sees 0 frees the object.
    volatile int32_t nRefs = 1;
    EXPECT_EQ(XOsInterlockedIncrement(&nRefs), 2);
    EXPECT_EQ(XOsInterlockedDecrement(&nRefs), 1);
    EXPECT_EQ(XOsInterlockedDecrement(&nRefs), 0);
    EXPECT_EQ(XOsInterlockedDecrement(&nRefs), -1);
}

}  // namespace
