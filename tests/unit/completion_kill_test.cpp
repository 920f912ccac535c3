// Kills at random moments of the last stretch before completion (the last
// downloads, the save that completion makes, the index's deletion, the
// marker), each followed by a restart: once the marker exists, or the index
// is gone, the saved package holds every file of the index whole.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DownloadFixture.h"
#include "IndexBuilder.h"
#include "LoopbackFileServer.h"
#include "QZPackageExt.h"
#include "QZPlatform.h"
#include "TestContent.h"
#include "TestPlatform.h"
#include "TestText.h"
#include "XOs.h"

namespace
{
const int FILE_COUNT = 20;
const int ROUNDS = 20;
// The rounds stop early past this, whatever is left.
const int TIME_LIMIT_SECONDS = 60;
const int LINE_WAIT_MS = 30000;

std::string FileName(int nId)
{
    return "d" + std::to_string(nId % 4) + "/f" + std::to_string(nId) + ".bin";
}

// The old versions are twice as long as the new ones: once every file is
// replaced, most of the data file is dead and completion's save compacts it.
std::string Content(int nId, int nVersion)
{
    return NoiseBytes((size_t)(nVersion == 1 ? 64 : 24) * 1024,
                      2654435761u * (uint32_t)(nId + 1) ^ (uint32_t)nVersion * 40503u);
}

// A line of the child, or "" when none came in time.
std::string NextLine(XTestChild& rChild)
{
    std::string strLine;
    if (!rChild.ReadLine(&strLine, LINE_WAIT_MS))
        return "";
    if (!strLine.empty() && strLine.back() == '\r')
        strLine.pop_back();
    return strLine;
}

class CompletionKillTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Server.Start()); }
    void TearDown() override { m_Server.Stop(); }

    // A micro client whose package holds an old version of every file and
    // a few files the index does not know, all saved.
    void MakeClient()
    {
        std::vector<XIndexEntry> Entries;
        for (int i = 0; i < FILE_COUNT; ++i)
        {
            XIndexEntry Entry;
            Entry.strPath = FileName(i);
            Entry.uCrc = Crc(Content(i, 2));
            Entry.uStamp = 2;
            Entries.push_back(Entry);
            m_Server.SetFile(XDownloadTest::UrlOf(Entry.strPath), Content(i, 2));
        }
        ASSERT_TRUE(WriteIndexFile("package_net.idx", Entries));

        IFilePackage* piPackage = CreateFilePackInterface();
        ASSERT_NE(piPackage, nullptr);
        ASSERT_TRUE(piPackage->OpenPackage(QZW("package.idx")));
        for (int i = 0; i < FILE_COUNT + 4; ++i)
        {
            std::string strName = i < FILE_COUNT ? FileName(i) : "stray/" + std::to_string(i) + ".bin";
            std::string strData = Content(i, 1);
            ASSERT_TRUE(piPackage->WriteFileData(Widen(strName).c_str(), 1, strData.data(),
                                                 (unsigned int)strData.size()));
        }
        ASSERT_TRUE(piPackage->SavePackage());
        piPackage->Release();

        std::ofstream Ini("downloader.ini");
        Ini << "[Downloader]\nFileUrlPrefix=http://127.0.0.1:" << m_Server.GetPort()
            << "/mini/\nReoprtUrl=http://127.0.0.1:" << m_Server.GetPort() << "/report\nEnableIdleDownload=1\n";
    }

    // The files of the saved package that do not match the index: "" when
    // every one of them is there with its stamp and its bytes.
    std::string SavedMismatches()
    {
        std::string strBad;
        IFilePackage* piView = QZ_OpenPackageReadOnly(QZW("package.idx"));
        if (!piView)
            return "no saved package";
        for (int i = 0; i < FILE_COUNT; ++i)
        {
            std::string strExpected = Content(i, 2);
            std::string strData;
            unsigned int uLength = 0;
            int nIndex = piView->FindFile(Widen(FileName(i)).c_str());
            if (nIndex != -1 && piView->GetFileLength(&uLength, nIndex))
            {
                strData.resize(uLength);
                if (uLength && piView->ReadFileData(&strData[0], uLength, nIndex, 0) != uLength)
                    strData = "<unreadable>";
            }
            if (nIndex == -1 || (uint32_t)piView->GetFileStamp(nIndex) != 2 || Crc(strData) != Crc(strExpected))
                strBad += FileName(i) + " ";
        }
        piView->Release();
        return strBad;
    }

    static bool Marked() { return XOsPathFileExists(QZW("miniclient.ini")) != 0; }
    static bool IndexGone() { return !XOsPathFileExists(QZW("package_net.idx")); }

    // Runs the child until it ends by itself; its last line.
    static std::string RunToTheEnd()
    {
        XTestChild Child(TestProgramPath("completion_child"), {}, {}, TestNullDevice());
        std::string strLine;
        std::string strLast;
        if (!Child.Started())
            return "not started";
        while (!(strLine = NextLine(Child)).empty())
            strLast = strLine;
        Child.Finish();
        return strLast;
    }

    XLoopbackFileServer m_Server{(TIME_LIMIT_SECONDS + 60) * 1000};
};

TEST_F(CompletionKillTest, TheSavedPackageIsWholeOnceTheMarkerExists)
{
    std::mt19937 Random(20261224);
    auto tStart = std::chrono::steady_clock::now();
    int nTailMs = 0;
    int nKilledBefore = 0;
    int nKilledAfter = 0;
    int nRounds = 0;

    // Round 0 is not killed: it measures how long the last stretch takes,
    // from the last file present to the child's end.
    for (int nRound = 0; nRound <= ROUNDS; ++nRound)
    {
        SCOPED_TRACE(testing::Message() << "round " << nRound);
        if (std::chrono::steady_clock::now() - tStart > std::chrono::seconds(TIME_LIMIT_SECONDS))
            break;
        XTestTempDir Folder("qzdl-kill");
        XTestCurrentDir InFolder(Folder.Path());
        MakeClient();
        ASSERT_NE(SavedMismatches(), "");

        // The moment: when the count reaches FILE_COUNT - nBefore, after a
        // further wait within the measured stretch; half of the kills come
        // after the last file, during completion's save or after it.
        int nBefore = Random() % 2 ? 0 : 1 + (int)(Random() % 3);
        int nWaitUs = nTailMs ? (int)(Random() % (unsigned int)(nTailMs * 1000 + 1)) : 0;
        {
            XTestChild Child(TestProgramPath("completion_child"), {}, {}, TestNullDevice());
            ASSERT_TRUE(Child.Started());
            ASSERT_EQ(NextLine(Child), "ready " + std::to_string(FILE_COUNT));
            std::string strLine;
            int nPresent = -1;
            while (nPresent < FILE_COUNT - (nRound ? nBefore : 0))
            {
                strLine = NextLine(Child);
                ASSERT_EQ(strLine.compare(0, 8, "present "), 0) << strLine;
                nPresent = atoi(strLine.c_str() + 8);
            }
            if (nRound == 0)
            {
                auto tLast = std::chrono::steady_clock::now();
                ASSERT_EQ(NextLine(Child), "complete");
                nTailMs = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - tLast)
                              .count() +
                          1;
                EXPECT_EQ(Child.Finish(), 0);
            }
            else
            {
                std::this_thread::sleep_for(std::chrono::microseconds(nWaitUs));
                Child.Kill();
                Child.Finish();
            }
        }

        // Right after the kill: a marker, or an index already deleted, only
        // over a saved package that is whole.
        bool bMarked = Marked();
        bool bIndexGone = IndexGone();
        if (bMarked || bIndexGone)
        {
            EXPECT_EQ(SavedMismatches(), "") << (bMarked ? "marker" : "index gone") << " after the kill";
            ++nKilledAfter;
        }
        else
            ++nKilledBefore;

        // The restart finishes the job (or finds nothing to do).
        std::string strLast = RunToTheEnd();
        if (bMarked || !bIndexGone)
        {
            EXPECT_TRUE(strLast == "complete" || strLast == "already complete") << strLast;
            EXPECT_TRUE(Marked());
        }
        else
        {
            // Killed between the index's deletion and the marker.
            EXPECT_EQ(strLast, "setup failed");
        }
        EXPECT_TRUE(IndexGone());
        EXPECT_EQ(SavedMismatches(), "");
        ++nRounds;
    }
    // Round 0 counts as one killed after its end.
    RecordProperty("KilledBeforeCompletion", nKilledBefore);
    RecordProperty("KilledAfterCompletion", nKilledAfter - 1);
    RecordProperty("LastStretchMs", nTailMs);
    EXPECT_GE(nRounds, ROUNDS / 2);
    // Without a kill before completion this would test nothing.
    EXPECT_GT(nKilledBefore, 0);
}

}  // namespace
