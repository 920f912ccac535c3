// A body streaming into the cache package holds the package lock only for
// one piece at a time: while the stream is open between two pieces, a game
// thread reads another file, and the file being written is not yet there.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "DownloadFixture.h"
#include "Downloader.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "HttpClient.h"
#include "IFileReader.h"
#include "ScriptedServer.h"
#include "Setting.h"

namespace
{

class DownloadStreamConcurrency : public XDownloadTest
{
};

TEST_F(DownloadStreamConcurrency, TheGameReadsOtherFilesWhileABodyStreamsIn)
{
    std::string strBody(1024 * 1024, '\0');
    for (size_t i = 0; i < strBody.size(); ++i)
        strBody[i] = (char)(i * 31 + (i >> 12));
    SetUpClient({{"big.pak", strBody}, {"small.dat", "small content"}});
    Store("small.dat", "small content", StampOf("small.dat"));

    // Part of the body, a pause, the rest.
    std::string strResponse = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n\r\n";
    XScriptedServer Server;
    Server.SetTimeLimit(20000);
    Server.AddConnection().Send(strResponse + strBody.substr(0, 600000)).Pause(2000).Send(strBody.substr(600000));
    ASSERT_TRUE(Server.Start());
    g_pSetting->m_nFilePort = Server.GetPort();
    g_pSetting->m_bEnableIdleDownload = 0;
    g_pFileMgr->StartDownload(W("big.pak").c_str());
    ASSERT_EQ(Inside(g_pFileMgr).m_DownloadList.size(), 1u);
    XHttpClient* pClient = Inside(g_pFileMgr).m_DownloadList.front();
    ASSERT_TRUE(ProcessUntil([&] { return pClient->m_bBodyStreamed && pClient->m_uBodyWritten >= 200000; }));
    ASSERT_FALSE(pClient->IsComplete());

    // The worker is between two pieces of an open stream.
    std::future<std::string> Read = std::async(std::launch::async, [] {
        IFileReader* piReader = CreateRemoteFileReader(QZW("small.dat"));
        if (!piReader)
            return std::string("no reader");
        std::string strContent(64, '\0');
        strContent.resize(piReader->Read(&strContent[0], (unsigned int)strContent.size()));
        piReader->Release();
        return strContent;
    });
    ASSERT_EQ(Read.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready)
        << "the read waited for the stream";
    EXPECT_EQ(Read.get(), "small content");
    EXPECT_FALSE(g_pFileMgr->IsFileAvailable(W("big.pak").c_str()));

    ASSERT_TRUE(ProcessUntil([&] { return Inside(g_pFileMgr).m_DownloadList.empty(); }, 5000));
    EXPECT_TRUE(IsStored("big.pak"));
    EXPECT_TRUE(StoredContent("big.pak") == strBody);
    Server.Stop();
}

}  // namespace
