// The host's intake: misses, the preload list, the excluded set and their
// debug lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "FileMgrFixture.h"

namespace
{
// Calls the functions through which the host asks for files and compares what the manager has
// stored afterwards. There are three separate stores: request counts by name, the preload list and
// the excluded names. Opening a file that is indexed but not stored adds to the counts, as
// RequestFile does directly; preloading and excluding fill their own stores. The tests compare
// whole contents, order included, so an unexpected extra entry fails as well.
typedef std::vector<std::pair<std::string, int> > XRequests;
typedef std::vector<std::string> XNames;

class XRequestTest : public XFileMgrFixture
{
protected:
    void SetUp() override
    {
        XFileMgrFixture::SetUp();
        XIndexEntry Invalid;
        Invalid.strPath = "bad.dat";
        Invalid.bRawFileIndex = 1;
        Invalid.nFileIndex = INVALID_FILE_INDEX;
        // The copy keeps the raw flag, so only the path and the block index need to change; 50
        // lies beyond the blocks of this small index.
        XIndexEntry Far = Invalid;
        Far.strPath = "far.dat";
        Far.nFileIndex = 50;
        WriteIndex({{"data/a.dat", 7, 0}, {"data/d.dat", 10, 0}, Invalid, Far});
        StorePackageFiles({{"data/a.dat", 7, "abc"}});
        ASSERT_EQ(CreateFileMgr(), 1);
    }
};

TEST_F(XRequestTest, MissRaisesTheCountOncePerCall)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_pFileMgr->CreateRemoteFileReader(QZW("data/d.dat")), nullptr);
    EXPECT_EQ(RequestedFiles(), (XRequests{{"data/d.dat", 3}}));

    // The miss is recorded under the normalised name.
    EXPECT_EQ(m_pFileMgr->CreateRemoteFileReader(QZW("data\\d.dat")), nullptr);
    EXPECT_EQ(RequestedFiles(), (XRequests{{"data/d.dat", 4}}));
}

// CreateRemoteFileReader converts backslashes but does not trim: "data/d.dat " with its space is
// an unknown name here, while RequestFile would strip it. Unknown names must not reach the request
// counts, where they would pass for downloadable files.
TEST_F(XRequestTest, NamesOutsideTheDownloadableSetRecordNothing)
{
    XLogCapture Capture;
    const QZWCHAR* Names[] = {QZW("nothere.dat"), QZW("data"), QZW("bad.dat"), QZW("far.dat"),
                              QZW(" data/d.dat"), QZW("data/d.dat "), QZW("/data/d.dat")};
    for (const QZWCHAR* pszName : Names)
        EXPECT_EQ(m_pFileMgr->CreateRemoteFileReader(pszName), nullptr) << Narrow(pszName);
    EXPECT_TRUE(RequestedFiles().empty());
    EXPECT_TRUE(PreloadList().empty());
    // Unlike IsFileAvailable, opening a name without a block logs nothing.
    EXPECT_EQ(Capture.Count(), 0u);
}

TEST_F(XRequestTest, StoredFileGivesAReaderAndNoMiss)
{
    IFileReader* piReader = m_pFileMgr->CreateRemoteFileReader(QZW("data/a.dat"));
    ASSERT_NE(piReader, nullptr);
    EXPECT_TRUE(RequestedFiles().empty());
    piReader->Release();
}

TEST_F(XRequestTest, FileStoredLaterGivesAReader)
{
    EXPECT_EQ(m_pFileMgr->CreateRemoteFileReader(QZW("data/d.dat")), nullptr);
    // Stamp 10 is the one in the index; with another stamp the file would still count as a miss.
    ASSERT_TRUE(m_pFileMgr->WriteCachePackageFile(QZW("data/d.dat"), 10, "dd", 2));
    IFileReader* piReader = m_pFileMgr->CreateRemoteFileReader(QZW("data/d.dat"));
    ASSERT_NE(piReader, nullptr);
    unsigned int uSize = 0;
    EXPECT_TRUE(piReader->GetSize(&uSize));
    EXPECT_EQ(uSize, 2u);
    piReader->Release();
    // The earlier miss stays for the request lane to drop.
    EXPECT_EQ(RequestedFiles(), (XRequests{{"data/d.dat", 1}}));
}

TEST_F(XRequestTest, RequestFileNormalisesAndCounts)
{
    // All three names are absent from the index and are counted all the same: RequestFile does not
    // look them up. The first two spellings both become x/y.dat, which gives the count of 2.
    m_pFileMgr->RequestFile(QZW(" x\\y.dat "));
    m_pFileMgr->RequestFile(QZW("x/y.dat"));
    m_pFileMgr->RequestFile(QZW("\tB.dat"));
    // The map keeps code unit order: upper case first.
    EXPECT_EQ(RequestedFiles(), (XRequests{{"B.dat", 1}, {"x/y.dat", 2}}));
}

TEST_F(XRequestTest, PreloadServesTheNewestFirst)
{
    EXPECT_EQ(m_pFileMgr->IsPreloadListEmpty(), 1);
    m_pFileMgr->PreloadFile(QZW("first.dat"));
    m_pFileMgr->PreloadFile(QZW("dir\\second.dat "));
    m_pFileMgr->PreloadFile(QZW("third.dat"));
    // Unknown names and repeats are taken as they come.
    m_pFileMgr->PreloadFile(QZW("first.dat"));
    // Each call puts its name at the front, and the repeated first.dat does not replace the older
    // entry at the back, so four calls give four entries.
    EXPECT_EQ(PreloadList(), (XNames{"first.dat", "third.dat", "dir/second.dat", "first.dat"}));
    EXPECT_EQ(m_pFileMgr->IsPreloadListEmpty(), 0);

    m_pFileMgr->ClearPreloadList();
    EXPECT_TRUE(PreloadList().empty());
    EXPECT_EQ(m_pFileMgr->IsPreloadListEmpty(), 1);
}

TEST_F(XRequestTest, ExcludedNameIsStillRecordedAsAMiss)
{
    // Both spellings normalise to the same name, and the set keeps it once.
    m_pFileMgr->ExcludeFile(QZW("data\\d.dat"));
    m_pFileMgr->ExcludeFile(QZW("data/d.dat"));
    EXPECT_EQ(ExcludedFiles(), (XNames{"data/d.dat"}));

    EXPECT_EQ(m_pFileMgr->CreateRemoteFileReader(QZW("data/d.dat")), nullptr);
    // Exclusion does not hide a miss: the name is in both stores, and clearing the excluded set
    // leaves its count alone.
    EXPECT_EQ(RequestedFiles(), (XRequests{{"data/d.dat", 1}}));

    m_pFileMgr->ClearExcludedList();
    EXPECT_TRUE(ExcludedFiles().empty());
    EXPECT_EQ(RequestedFiles(), (XRequests{{"data/d.dat", 1}}));
}

// The free functions take no manager argument, so their effect has to show in the fixture's
// manager, read here through the same helpers as in the other tests.
TEST_F(XRequestTest, ExportsForward)
{
    ::PreloadFile(QZW("p.dat"));
    EXPECT_EQ(::IsPreloadListEmpty(), 0);
    ::ClearPreloadList();
    EXPECT_EQ(::IsPreloadListEmpty(), 1);
    ::ExcludeFile(QZW("e.dat"));
    EXPECT_EQ(ExcludedFiles(), (XNames{"e.dat"}));
    ::ClearExcludedList();
    EXPECT_TRUE(ExcludedFiles().empty());
    EXPECT_EQ(::CreateRemoteFileReader(QZW("data/d.dat")), nullptr);
    EXPECT_EQ(RequestedFiles(), (XRequests{{"data/d.dat", 1}}));
}

// Runs every intake operation once.
void RunIntake(XFileMgr* pFileMgr)
{
    pFileMgr->RequestFile(QZW("r.dat"));
    // data/d.dat is not stored, so this returns null and there is no reader to release.
    pFileMgr->CreateRemoteFileReader(QZW("data/d.dat"));
    pFileMgr->PreloadFile(QZW("p.dat"));
    pFileMgr->IsPreloadListEmpty();
    // The leading space, the backslash and the non-ASCII letters let the debug line show both
    // normalisation and text conversion.
    pFileMgr->ExcludeFile(QZW(" \u6570\u636E\\e.dat"));
    pFileMgr->ClearPreloadList();
    pFileMgr->ClearExcludedList();
}

TEST_F(XRequestTest, DebugLinesOnlyWhenEnabled)
{
    {
        // The inner block ends this capture before the second one starts, so the two runs stay
        // apart.
        XLogCapture Capture;
        RunIntake(m_pFileMgr);
        EXPECT_EQ(Capture.CountContaining("[Downloader]"), 0u);
    }

    // The flag is switched on after the manager was set up and must take effect on the next call.
    m_pSetting->m_bEnableDebug = 1;
    XLogCapture Capture;
    // Of the seven calls only the exclusion and the two clears write a line; requests, misses and
    // preloads stay silent even with debugging on.
    RunIntake(m_pFileMgr);
    std::vector<XLogEntry> Entries = Capture.Entries();
    std::vector<std::string> Lines;
    for (const XLogEntry& Entry : Entries)
    {
        EXPECT_EQ(Entry.nLevel, 3) << Entry.strText;
        Lines.push_back(Entry.strText);
    }
    // The excluded name is the normalised one, through the GBK code page.
    EXPECT_EQ(Lines, (std::vector<std::string>{"[Downloader] exclude\t\xE6\x95\xB0\xE6\x8D\xAE/e.dat",
                                               "[Downloader] clear preload list",
                                               "[Downloader] clear excluded list"}));
}
}  // namespace
