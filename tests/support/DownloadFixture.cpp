// See DownloadFixture.h.
#include "DownloadFixture.h"

#include "Downloader.h"
#include "ErrorReporter.h"
#include "FileMgr.h"
#include "FileMgrTestAccess.h"
#include "HttpClient.h"
#include "IndexBuilder.h"
#include "QZPlatform.h"
#include "Setting.h"
#include "UrlEncode.h"
#include "XOs.h"

// ------------------------------------------------------------ the client

void XDownloadTest::SetUp()
{
    // In milliseconds, and more than 32 bits can hold (4294967295), so a time cut down to 32 bits
    // would differ from the clock.
    XOsClockSetManual(UINT64_C(5000000000));
    m_pFolder.reset(new XTestTempDir("qzdl"));
    // Needs the folder made just before. Relative names such as "package_net.idx" then land in it.
    m_pCurrentDir.reset(new XTestCurrentDir(m_pFolder->Path()));
    ASSERT_TRUE(m_FileServer.Start());
    ASSERT_TRUE(m_ReportServer.Start());
}

void XDownloadTest::TearDown()
{
    if (g_pSetting)
        g_pSetting->m_bExitFlag = 1;
    g_FileMgrGate.Close();
    delete g_pErrorReporter;
    g_pErrorReporter = nullptr;
    delete g_pFileMgr;
    g_pFileMgr = nullptr;
    delete g_pSetting;
    g_pSetting = nullptr;
    m_FileServer.Stop();
    m_ReportServer.Stop();
    m_pCurrentDir.reset();
    m_pFolder.reset();
    XOsClockSetReal();
}

XIndexEntry XDownloadTest::EntryOf(const XClientFile& File, size_t uPosition)
{
    XIndexEntry Entry;
    Entry.strPath = File.strPath;
    // Positions 0, 1, 2 give stamps 1000, 1001, 1002, so each file of a client has a stamp of its
    // own.
    Entry.uStamp = 1000 + (uint32_t)uPosition;
    Entry.uCrc = QZ_CRC32(0, File.strContent.data(), (unsigned int)File.strContent.size());
    return Entry;
}

XIndexEntry XDownloadTest::RawEntry(const std::string& strPath, int32_t nFileIndex)
{
    XIndexEntry Entry;
    Entry.strPath = strPath;
    Entry.bRawFileIndex = 1;
    Entry.nFileIndex = nFileIndex;
    return Entry;
}

std::vector<XIndexEntry> XDownloadTest::UnstorableEntries(const std::string& strLongPath)
{
    XIndexEntry Long;
    Long.strPath = strLongPath;
    // The 1000 lies outside the table only while the test's index has fewer file records than
    // that.
    return {RawEntry("invalid.dat", -1), RawEntry("outside.dat", 1000), Long};
}

void XDownloadTest::SetUpClient(const std::vector<XClientFile>& Files, const std::vector<XIndexEntry>& RawEntries)
{
    m_Files = Files;
    m_Entries.clear();
    for (size_t i = 0; i < Files.size(); i++)
    {
        m_Entries.push_back(EntryOf(Files[i], i));
        if (Files[i].bServed)
            m_FileServer.SetFile(UrlOf(Files[i].strPath), Files[i].strContent);
    }
    m_Entries.insert(m_Entries.end(), RawEntries.begin(), RawEntries.end());
    ASSERT_TRUE(WriteIndexFile("package_net.idx", m_Entries));

    g_pSetting = new XSetting();
    g_pSetting->m_strFileHost = QZW("127.0.0.1");
    g_pSetting->m_nFilePort = m_FileServer.GetPort();
    g_pSetting->m_strReportHost = QZW("127.0.0.1");
    g_pSetting->m_nReportPort = m_ReportServer.GetPort();

    g_pFileMgr = new XFileMgr();
    g_pErrorReporter = new XErrorReporter();
    ASSERT_TRUE(g_pFileMgr->Setup());
    g_pErrorReporter->Setup();
    // The exports reach it, as after XDownloader::Setup.
    g_FileMgrGate.Open();
}

void XDownloadTest::Pass()
{
    RunFileMgrSteps();
    g_pErrorReporter->Process();
}

bool XDownloadTest::PassUntil(const std::function<bool()>& Condition, int nMaxPasses)
{
    for (int i = 0; i < nMaxPasses; i++)
    {
        // Checked before each pass, so a condition that already holds costs none. The return below
        // checks once more for the effect of the last pass. The default of 3000 passes sleeps at
        // least 6 seconds in all.
        if (Condition())
            return true;
        Pass();
        XOsSleep(2);
    }
    return Condition();
}

bool XDownloadTest::ProcessUntil(const std::function<bool()>& Condition, int nMaxPasses)
{
    for (int i = 0; i < nMaxPasses; i++)
    {
        if (Condition())
            return true;
        g_pFileMgr->ProcessDownload();
        XOsSleep(2);
    }
    return Condition();
}

size_t XDownloadTest::WaitForRequests(const std::string& strTarget, size_t nAtLeast)
{
    // 2500 waits of 2 ms make the 5 seconds. No passes run here, so the caller must already have
    // set the requests going. The result can be below nAtLeast after a timeout.
    for (int i = 0; i < 2500 && m_FileServer.CountRequests(strTarget) < nAtLeast; i++)
        XOsSleep(2);
    return m_FileServer.CountRequests(strTarget);
}

uint32_t XDownloadTest::StampOf(const std::string& strPath)
{
    for (size_t i = 0; i < m_Entries.size(); i++)
    {
        if (m_Entries[i].strPath == strPath)
            return m_Entries[i].uStamp;
    }
    // Marks the test as failed but lets it go on, as ASSERT cannot be used in a function that
    // returns a value.
    ADD_FAILURE() << "no index entry " << strPath;
    return 0;
}

bool XDownloadTest::IsStored(const std::string& strPath)
{
    XWString strName = Widen(strPath);
    XOsLockGuard Guard(&Inside(g_pFileMgr).m_CachePackageLock);
    int nPackageIndex = Inside(g_pFileMgr).m_piCachePackage->FindFile(strName.c_str());
    return nPackageIndex != -1 && Inside(g_pFileMgr).m_piCachePackage->GetFileStamp(nPackageIndex) == StampOf(strPath);
}

std::string XDownloadTest::StoredContent(const std::string& strPath)
{
    XWString strName = Widen(strPath);
    XOsLockGuard Guard(&Inside(g_pFileMgr).m_CachePackageLock);
    IFilePackage* piPackage = Inside(g_pFileMgr).m_piCachePackage;
    unsigned int uLength = 0;
    int nPackageIndex = piPackage->FindFile(strName.c_str());
    if (nPackageIndex == -1 || !piPackage->GetFileLength(&uLength, nPackageIndex))
        return std::string();
    std::string strContent(uLength, '\0');
    if (uLength && piPackage->ReadFileData(&strContent[0], uLength, nPackageIndex, 0) != uLength)
        return std::string();
    return strContent;
}

void XDownloadTest::Store(const std::string& strPath, const std::string& strContent, uint32_t uStamp)
{
    // The stamp is taken as given: with one other than StampOf(strPath), IsStored stays false for
    // the file.
    ASSERT_TRUE(g_pFileMgr->WriteCachePackageFile(Widen(strPath).c_str(), uStamp, strContent.data(),
                                                  (unsigned int)strContent.size()));
}

std::string XDownloadTest::UrlOf(const std::string& strUtf8Path)
{
    // SetUpClient registers the served files under this same text, so it also fits
    // WaitForRequests.
    return ToUrlText((QZW("/mini/") + Widen(strUtf8Path)).c_str());
}

void XDownloadTest::AdvanceSeconds(unsigned int uSeconds)
{
    // Widened before multiplying: 5000000 seconds are 5000000000 ms, too many for 32 bits.
    XOsClockAdvance((uint64_t)uSeconds * 1000);
}
