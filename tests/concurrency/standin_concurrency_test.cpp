// The stand-in library's conversions and log on several threads at once.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "QZPlatform.h"

namespace
{
// Eight threads convert the same text between GBK and wide form and log it, all at the same time.
// Each thread counts its own bad conversions, and the main thread reads the counts and the
// captured log only after joining them all. The log must then hold 8 * 2000 = 16000 entries, each
// intact and in order within its thread.
const int THREADS = 8;
const int ROUNDS = 2000;

TEST(XStandInConcurrencyTest, ConversionsAndLogFromManyThreads)
{
    XLogCapture Capture;
    // One slot per thread: no two threads write the same element, so the counts need no lock.
    std::vector<int> anBad(THREADS, 0);
    std::vector<std::thread> Threads;
    for (int t = 0; t < THREADS; ++t)
    {
        Threads.emplace_back([t, &anBad] {
            for (int i = 0; i < ROUNDS; ++i)
            {
                XT2W Wide("\xB4\xED\xCE\xF3", XENCODE_GBK);
                XW2T Gbk(QZW("\u9519\u8BEF"), XENCODE_GBK);
                if (XWString(Wide.c_str()) != QZW("\u9519\u8BEF") || std::string(Gbk.c_str()) != "\xB4\xED\xCE\xF3")
                    ++anBad[t];
                Log(LOG_ERROR, "thread %d round %d %s %ls", t, i, "\xB4\xED", QZW("\u8BEF"));
            }
        });
    }
    for (std::thread& Thread : Threads)
        Thread.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(anBad[t], 0) << "thread " << t;
    std::vector<XLogEntry> Entries = Capture.Entries();
    ASSERT_EQ(Entries.size(), (size_t)THREADS * ROUNDS);
    std::vector<int> anNext(THREADS, 0);
    for (const XLogEntry& Entry : Entries)
    {
        int nThread = -1, nRound = -1;
        ASSERT_EQ(sscanf(Entry.strText.c_str(), "thread %d round %d", &nThread, &nRound), 2) << Entry.strText;
        // Guards the index into anNext below.
        ASSERT_TRUE(nThread >= 0 && nThread < THREADS);
        // Each thread's entries arrive whole and in its own order.
        EXPECT_EQ(nRound, anNext[nThread]++);
        // The GBK bytes given to %s and the wide character given to %ls must both arrive as UTF-8.
        EXPECT_EQ(Entry.strText, "thread " + std::to_string(nThread) + " round " + std::to_string(nRound) +
                                     " \xE9\x94\x99 \xE8\xAF\xAF");
    }
}
}  // namespace
