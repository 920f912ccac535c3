// The real worker thread downloading from a loopback file server while the
// game's threads miss, preload, read and count files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Downloader.h"
#include "DownloadFixture.h"
#include "IndexBuilder.h"
#include "QZPlatform.h"
#include "ScriptedServer.h"
#include "TestNameServer.h"
#include "XOs.h"

namespace
{
// Runs the real worker against local servers while four host threads call the downloader's public
// functions. Each scenario writes an index and an ini file into a temporary current directory,
// calls MiniClientSetup, then creates and sets up an XDownloader; tear-down deletes that object
// before MiniClientClear. Two tests share one routine and expect every file to arrive intact, with
// or without kept connections. The third lets nothing arrive and times the tear-down.
const int FILES = 40;
const int HOST_THREADS = 4;

std::string NameOf(int i)
{
    return "d" + std::to_string(i % 3) + "/file " + std::to_string(i) + ".dat";
}

std::string ContentOf(int i)
{
    // Each piece carries its own offset, so a shifted or repeated block cannot compare equal.
    // Sizes grow with i, from at least 2000 bytes for file 0 to at least 40883 for file 39.
    std::string strContent;
    while (strContent.size() < (size_t)(2000 + i * 997))
        strContent += NameOf(i) + "#" + std::to_string(strContent.size());
    return strContent;
}

void RunHostThreadsBesideTheWorker(bool bKeepAlive)
{
    XTestTempDir Folder("qzdl-worker");
    XTestCurrentDir CurrentDir(Folder.Path());
    XLoopbackFileServer Server(60000);
    Server.SetKeepAlive(bKeepAlive);
    std::vector<XIndexEntry> Entries;
    for (int i = 0; i < FILES; i++)
    {
        std::string strContent = ContentOf(i);
        XIndexEntry Entry;
        Entry.strPath = NameOf(i);
        Entry.uCrc = QZ_CRC32(0, strContent.data(), (unsigned int)strContent.size());
        Entry.uStamp = Entry.uCrc;
        Entries.push_back(Entry);
        Server.SetFile(XDownloadTest::UrlOf(NameOf(i)), strContent);
    }
    ASSERT_TRUE(WriteIndexFile("package_net.idx", Entries));
    ASSERT_TRUE(Server.Start());
    {
        // The inner scope closes the stream, so the settings are on disk before MiniClientSetup
        // runs. The server is started first because its port goes into both URLs.
        std::ofstream Ini("downloader.ini");
        Ini << "[Downloader]\nFileUrlPrefix=http://127.0.0.1:" << Server.GetPort()
            << "/mini/\nReoprtUrl=http://127.0.0.1:" << Server.GetPort() << "/report\n";
    }

    ASSERT_EQ(MiniClientSetup(), 1);
    XDownloader* pDownloader = new XDownloader();
    ASSERT_EQ(pDownloader->Setup(), 1);

    std::atomic<int> nBadReads(0);
    std::atomic<int> nBadCounts(0);
    std::vector<std::thread> Hosts;
    for (int t = 0; t < HOST_THREADS; t++)
    {
        // t is taken by value because the loop changes it; the counters are taken by reference and
        // outlive the threads, which are joined below.
        Hosts.emplace_back([&, t] {
            std::vector<bool> Read(FILES, false);
            int nLeft = FILES;
            // The round limit ends the thread even if a file never arrives; rounds skipped for
            // files already read count too.
            for (int nRound = 0; nLeft > 0 && nRound < 20000; nRound++)
            {
                // Staggers the threads: thread 3 starts at file 21 while thread 0 starts at file
                // 0. A missed file comes up again 40 rounds later.
                int i = (nRound + t * 7) % FILES;
                if (Read[(size_t)i])
                    continue;
                XWString strName = XDownloadTest::W(NameOf(i));
                // As 5 divides FILES, a thread preloads the same eight files each time: thread 1
                // those with i % 5 == 2. Files with i % 5 == 3 are never preloaded and arrive
                // through misses alone.
                if (nRound % 5 == 0)
                    PreloadFile(strName.c_str());
                IFileReader* piReader = CreateRemoteFileReader(strName.c_str());
                if (piReader)
                {
                    std::string strExpected = ContentOf(i);
                    std::string strData(strExpected.size(), '\0');
                    unsigned int uSize = 0;
                    // The size is compared before Read, because strData has room for the expected
                    // size only.
                    if (!piReader->GetSize(&uSize) || uSize != strExpected.size() ||
                        piReader->Read(&strData[0], uSize) != uSize || strData != strExpected)
                        nBadReads++;
                    piReader->Release();
                    Read[(size_t)i] = true;
                    nLeft--;
                }
                int nPresent = 0, nTotal = 0;
                GetMiniClientFileCounts(&nPresent, &nTotal);
                // The total must stay at FILES throughout; the present count may be anything from
                // 0 to FILES while downloads run.
                if (nTotal != FILES || nPresent < 0 || nPresent > FILES)
                    nBadCounts++;
                GetDownloadSpeed();
                XOsSleep(1);
            }
            // Files still unread when the rounds run out count as bad reads, so a stalled download
            // fails the test instead of hanging it.
            if (nLeft)
                nBadReads += nLeft;
        });
    }
    for (std::thread& Host : Hosts)
        Host.join();

    // Every file arrived; the worker then completes the client by itself.
    for (int i = 0; i < 3000 && !IsDownloaderStopped(); i++)
        XOsSleep(5);
    EXPECT_TRUE(IsDownloaderStopped());
    EXPECT_EQ(IsMiniClientDownloadComplete(), 1);
    EXPECT_EQ(nBadReads.load(), 0);
    EXPECT_EQ(nBadCounts.load(), 0);

    delete pDownloader;
    MiniClientClear();
    Server.Stop();
    // Every file was fetched once.
    for (int i = 0; i < FILES; i++)
        EXPECT_EQ(Server.CountRequests(XDownloadTest::UrlOf(NameOf(i))), 1u) << NameOf(i);
    // Without keep-alive each file needs its own connection, so exactly 40 also means that nothing
    // else, such as a report, connected to this server.
    if (bKeepAlive)
        EXPECT_LT(Server.ConnectionCount(), (size_t)FILES) << "no connection was kept";
    else
        EXPECT_EQ(Server.ConnectionCount(), (size_t)FILES);
}

TEST(DownloaderWorkerConcurrency, HostThreadsReadWhatTheWorkerFetches)
{
    RunHostThreadsBesideTheWorker(false);
}

TEST(DownloaderWorkerConcurrency, HostThreadsReadWhatTheWorkerFetchesOverKeptConnections)
{
    RunHostThreadsBesideTheWorker(true);
}

// Misses from the game's threads while every lookup hangs and the report
// server drops connections; the tear-down then returns at once.
TEST(DownloaderWorkerConcurrency, ClearWithHungLookupsAndConnectionsUnderWay)
{
    XTestNameServer Names;
    XUnansweredPort Unanswered;
    ASSERT_TRUE(Unanswered.IsReady());
    XTestTempDir Folder("qzdl-worker");
    XTestCurrentDir CurrentDir(Folder.Path());
    std::vector<XIndexEntry> Entries;
    for (int i = 0; i < FILES; i++)
    {
        XIndexEntry Entry;
        Entry.strPath = NameOf(i);
        // Placeholder checksums are enough here, since no content ever arrives to be compared with
        // them.
        Entry.uCrc = (uint32_t)i;
        Entry.uStamp = (uint32_t)i;
        Entries.push_back(Entry);
    }
    ASSERT_TRUE(WriteIndexFile("package_net.idx", Entries));
    {
        std::ofstream Ini("downloader.ini");
        Ini << "[Downloader]\nFileUrlPrefix=http://hang.example/mini/\nReoprtUrl=http://127.0.0.1:"
            << Unanswered.GetPort() << "/report\n";
    }
    ASSERT_EQ(MiniClientSetup(), 1);
    XDownloader* pDownloader = new XDownloader();
    ASSERT_EQ(pDownloader->Setup(), 1);

    std::vector<std::thread> Hosts;
    for (int t = 0; t < HOST_THREADS; t++)
    {
        Hosts.emplace_back([t] {
            // 200 rounds over 40 names bring each thread to every file five times, so misses
            // repeat while earlier lookups are still hanging.
            for (int nRound = 0; nRound < 200; nRound++)
            {
                XWString strName = XDownloadTest::W(NameOf((nRound + t) % FILES));
                if (nRound % 3 == 0)
                    PreloadFile(strName.c_str());
                IFileReader* piReader = CreateRemoteFileReader(strName.c_str());
                if (piReader)
                    piReader->Release();
                XOsSleep(1);
            }
        });
    }
    for (std::thread& Host : Hosts)
        Host.join();

    // Only the destructor is timed. It must not wait for the hanging lookups or the unanswered
    // connections.
    auto tStart = std::chrono::steady_clock::now();
    delete pDownloader;
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(1));
    MiniClientClear();
    // Without at least one lookup under way, the quick tear-down would prove nothing.
    EXPECT_GE(Names.Lookups(), 1);
}
} // namespace
