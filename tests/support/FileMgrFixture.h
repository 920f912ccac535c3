// A file manager in a fresh temporary working folder, with its own
// settings object and a manual clock.
#ifndef FILEMGRFIXTURE_H
#define FILEMGRFIXTURE_H

#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Downloader.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "IndexBuilder.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "TestPlatform.h"
#include "TestText.h"
#include "XOs.h"

// One file to put into the package before set-up.
struct XStoredFile
{
    std::string strName;
    uint64_t uStamp;
    std::string strData;
};

class XFileMgrFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pTempDir.reset(new XTestTempDir("filemgr_test"));
        ASSERT_FALSE(m_pTempDir->Path().empty());
        m_pCurrentDir.reset(new XTestCurrentDir(m_pTempDir->Path()));

        XOsClockSetManual(UINT64_C(5000000));
        m_pSetting = new XSetting();
        g_pSetting = m_pSetting;
        m_pFileMgr = nullptr;
    }

    void TearDown() override
    {
        DestroyFileMgr();
        g_pSetting = nullptr;
        delete m_pSetting;
        m_pSetting = nullptr;
        XOsClockSetReal();
        m_pCurrentDir.reset();
        m_pTempDir.reset();
    }

    // The index file of the default settings.
    void WriteIndex(const std::vector<XIndexEntry>& Entries)
    {
        ASSERT_TRUE(WriteIndexFile("package_net.idx", Entries));
    }

    // Stores files in the package of the default settings before any file
    // manager opens it: saved, or left unsaved as by a process that was
    // killed before its save.
    void StorePackageFiles(const std::vector<XStoredFile>& Files, bool bSave = true)
    {
        IFilePackage* piPackage = CreateFilePackInterface();
        ASSERT_NE(piPackage, nullptr);
        ASSERT_TRUE(piPackage->OpenPackage(QZW("package.idx")));
        for (const XStoredFile& File : Files)
        {
            XWString strName = Widen(File.strName);
            ASSERT_TRUE(piPackage->WriteFileData(strName.c_str(), File.uStamp, File.strData.data(),
                                                 (unsigned int)File.strData.size()));
        }
        if (bSave)
        {
            ASSERT_TRUE(piPackage->SavePackage());
        }
        piPackage->Release();
    }

    // A new file manager in g_pFileMgr; the result of its set-up. As
    // XDownloader::Setup does, the exports reach it only when it succeeded.
    int CreateFileMgr()
    {
        DestroyFileMgr();
        m_pFileMgr = new XFileMgr();
        g_pFileMgr = m_pFileMgr;
        int nResult = m_pFileMgr->Setup();
        if (nResult)
            g_FileMgrGate.Open();
        return nResult;
    }

    void DestroyFileMgr()
    {
        if (m_pFileMgr)
        {
            g_FileMgrGate.Close();
            delete m_pFileMgr;
            m_pFileMgr = nullptr;
            g_pFileMgr = nullptr;
        }
    }

    // Every name the host missed, with its count.
    std::vector<std::pair<std::string, int> > RequestedFiles()
    {
        std::vector<std::pair<std::string, int> > Result;
        XOsLockGuard Guard(&Inside(m_pFileMgr).m_RequestLock);
        for (const auto& Entry : Inside(m_pFileMgr).m_RequestFileMap)
            Result.push_back(std::make_pair(Narrow(Entry.first), (int)Entry.second));
        return Result;
    }

    std::vector<std::string> PreloadList()
    {
        XOsLockGuard Guard(&Inside(m_pFileMgr).m_RequestLock);
        return Narrow(Inside(m_pFileMgr).m_PreloadFileList);
    }

    std::vector<std::string> ExcludedFiles()
    {
        std::vector<std::string> Result;
        XOsLockGuard Guard(&Inside(m_pFileMgr).m_RequestLock);
        for (const XWString& strName : Inside(m_pFileMgr).m_ExcludedFileSet)
            Result.push_back(Narrow(strName));
        return Result;
    }

    std::unique_ptr<XTestTempDir> m_pTempDir;
    std::unique_ptr<XTestCurrentDir> m_pCurrentDir;
    XSetting* m_pSetting = nullptr;
    XFileMgr* m_pFileMgr = nullptr;
};

#endif
