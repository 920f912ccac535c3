// Kills at random moments of a large body streaming into the package, each
// followed by a restart: the file completes, and what the server sent across
// all the runs stays near one file, since each run resumes where the bytes
// that reached the package end.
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
const size_t FILE_SIZE = 48u << 20;
const int CLIENTS = 2;
const int KILLS = 3;
const int LINE_WAIT_MS = 30000;
// What a kill may cost beyond the bytes that reached the package: those
// under way in the sockets' buffers and the client's buffer.
const unsigned long long KILL_LOSS_BOUND = 8u << 20;

const char FILE_NAME[] = "big/body.bin";

std::string Content(unsigned int uSeed)
{
    return NoiseBytes(FILE_SIZE, 2654435761u * uSeed);
}

class ResumeKillTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Server.Start()); }
    void TearDown() override { m_Server.Stop(); }

    void MakeClient(const std::string& strContent)
    {
        XIndexEntry Entry;
        Entry.strPath = FILE_NAME;
        Entry.uCrc = Crc(strContent);
        Entry.uStamp = 7;
        ASSERT_TRUE(WriteIndexFile("package_net.idx", {Entry}));
        XServedAnswer Answer;
        Answer.strBody = strContent;
        Answer.bRanges = true;
        m_Server.Set(XDownloadTest::UrlOf(FILE_NAME), Answer);
        std::ofstream Ini("downloader.ini");
        Ini << "[Downloader]\nFileUrlPrefix=http://127.0.0.1:" << m_Server.GetPort()
            << "/mini/\nReoprtUrl=http://127.0.0.1:" << m_Server.GetPort() << "/report\nEnableIdleDownload=1\n";
    }

    // The saved package holds the file whole.
    static bool SavedWhole(const std::string& strContent)
    {
        IFilePackage* piView = QZ_OpenPackageReadOnly(QZW("package.idx"));
        if (!piView)
            return false;
        std::string strData;
        unsigned int uLength = 0;
        int nIndex = piView->FindFile(Widen(FILE_NAME).c_str());
        if (nIndex != -1 && piView->GetFileLength(&uLength, nIndex))
        {
            strData.resize(uLength);
            if (uLength && piView->ReadFileData(&strData[0], uLength, nIndex, 0) != uLength)
                strData.clear();
        }
        piView->Release();
        return strData == strContent;
    }

    // Requests for the file that asked for a range.
    size_t RangedRequests() const
    {
        size_t uCount = 0;
        for (const std::string& strHead : m_Server.RequestHeads())
            uCount += strHead.find("\r\nRange: bytes=") != std::string::npos;
        return uCount;
    }

    XLoopbackFileServer m_Server{300 * 1000};
};

TEST_F(ResumeKillTest, AFileKilledAgainAndAgainInMidBodyCompletesNearOneFileDrawn)
{
    std::mt19937 Random(20261231);
    for (int nClient = 0; nClient < CLIENTS; ++nClient)
    {
        SCOPED_TRACE(testing::Message() << "client " << nClient);
        XTestTempDir Folder("qzdl-resume");
        XTestCurrentDir InFolder(Folder.Path());
        std::string strContent = Content((unsigned int)nClient + 1);
        MakeClient(strContent);
        unsigned long long ullSentBefore = m_Server.BodyBytesSent();
        size_t uRangedBefore = RangedRequests();
        int nKills = 0;
        for (int nKill = 0; nKill < KILLS; ++nKill)
        {
            SCOPED_TRACE(testing::Message() << "kill " << nKill);
            // Somewhere in what is left of the body, as the server sees it.
            unsigned long long ullSent = m_Server.BodyBytesSent() - ullSentBefore;
            unsigned long long ullLeft = FILE_SIZE > ullSent ? FILE_SIZE - ullSent : 0;
            unsigned long long ullAt = ullSent + ullLeft / 4 + Random() % (ullLeft / 2 + 1);
            XTestChild Child(TestProgramPath("completion_child"), {}, {}, TestNullDevice());
            ASSERT_TRUE(Child.Started());
            ASSERT_EQ(Child.ReadLine(LINE_WAIT_MS), "ready 1");
            auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (m_Server.BodyBytesSent() - ullSentBefore < ullAt && std::chrono::steady_clock::now() < tGiveUp)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            bool bEnded = false;
            std::string strOut = Child.ReadAvailable(&bEnded);
            Child.Kill();
            Child.Finish();
            // Killed before the file arrived whole.
            if (strOut.find("present 1") == std::string::npos && !bEnded)
                ++nKills;
        }
        EXPECT_GT(nKills, 0);

        XTestChild Child(TestProgramPath("completion_child"), {}, {}, TestNullDevice());
        ASSERT_TRUE(Child.Started());
        std::string strLast;
        std::string strLine;
        while (Child.ReadLine(&strLine, LINE_WAIT_MS))
            strLast = strLine;
        Child.Finish();
        if (!strLast.empty() && strLast.back() == '\r')
            strLast.pop_back();
        EXPECT_TRUE(strLast == "complete" || strLast == "already complete") << strLast;
        EXPECT_TRUE(SavedWhole(strContent));

        unsigned long long ullDrawn = m_Server.BodyBytesSent() - ullSentBefore;
        RecordProperty("DrawnPerStored" + std::to_string(nClient), std::to_string((double)ullDrawn / FILE_SIZE));
        size_t uRanged = RangedRequests() - uRangedBefore;
        printf("client %d: %d kills, %llu bytes drawn for %zu stored (%.3fx), %zu ranged requests\n", nClient, nKills,
               ullDrawn, FILE_SIZE, (double)ullDrawn / FILE_SIZE, uRanged);
        EXPECT_LE(ullDrawn, FILE_SIZE + (unsigned long long)nKills * KILL_LOSS_BOUND);
        // Every run after a kill in mid body resumed it.
        EXPECT_GE(uRanged, (size_t)nKills);
    }
}

}  // namespace
