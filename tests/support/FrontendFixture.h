// Shared by the front end's tests: a fresh working folder per test (the
// library reads and writes its files in the current directory), captured
// message boxes and log lines, and the process-wide state put back.
#ifndef FRONTENDFIXTURE_H
#define FRONTENDFIXTURE_H

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Downloader.h"
#include "IndexBuilder.h"
#include "LogCapture.h"
#include "MessageBoxCapture.h"
#include "Setting.h"
#include "TestPlatform.h"
#include "TestText.h"
#include "XOs.h"

// Waits, for at most ten seconds of real time, until the condition holds.
inline bool WaitUntil(const std::function<bool()>& fnCondition)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fnCondition())
    {
        if (std::chrono::steady_clock::now() > tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void WriteTextFile(const std::string& strName, const std::string& strText)
{
    std::filesystem::path Path(strName);
    if (Path.has_parent_path())
        std::filesystem::create_directories(Path.parent_path());
    std::ofstream File(strName, std::ios::binary | std::ios::trunc);
    File << strText;
    ASSERT_TRUE(File.good()) << "cannot write " << strName;
}

// The index file that the file manager's set-up loads: one file that the
// package lacks, so that the client never completes, and idle download off
// in "downloader.ini", so that nothing is fetched from the network.
inline void CreateIndexFile(const std::string& strName = "package_net.idx")
{
    std::string strIndex = XIndexPlainFile({{1, 0}}, XIndexFolderRecord("data", XIndexFileRecord("a.bin", 0)));
    XScrambleIndex(strIndex);
    WriteTextFile(strName, strIndex);
    WriteTextFile("downloader.ini", "[Downloader]\nEnableIdleDownload=0\n");
}

// A fresh, empty working folder for each test, and the library's
// process-wide state as it was at load time afterwards.
class XFrontendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Dir.Path().empty());
        m_Folder = m_Dir.Path();
        m_pCurrentDir.reset(new XTestCurrentDir(m_Dir.Path()));
    }

    void TearDown() override
    {
        MiniClientClear();
        XOsClockSetReal();
        g_uDownloadedBytes = 0;
        g_uMaxDownloadSpeed = 0xFFFFFFFFu;
        m_pCurrentDir.reset();
    }

    XTestTempDir m_Dir{"qz-frontend"};
    std::unique_ptr<XTestCurrentDir> m_pCurrentDir;
    std::filesystem::path m_Folder;
};

#endif
