// The availability rule: a file is served only when the index gives it a
// block and the package holds it with the block's stamp.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "FileMgrFixture.h"

namespace
{
// Checks XFileMgr::IsFileAvailable against an index and a package that disagree on purpose, so
// that each half of the rule can refuse a name by itself. SetUp writes both to disk before it
// creates the manager, which works from them. The first two tests only ask and compare the answer
// and the log; the last two change the package through the manager and ask again.
XIndexEntry RawEntry(const char* pszPath, int32_t nFileIndex)
{
    XIndexEntry Entry;
    Entry.strPath = pszPath;
    // The entry brings its own block index, so the written index can point at a block that does
    // not exist.
    Entry.bRawFileIndex = 1;
    Entry.nFileIndex = nFileIndex;
    return Entry;
}

class XIsFileAvailableTest : public XFileMgrFixture
{
protected:
    void SetUp() override
    {
        XFileMgrFixture::SetUp();
        WriteIndex({{"data/a.dat", 7, 0},
                    {"data/b.dat", 8, 0},
                    {"data/d.dat", 10, 0},
                    {"c.txt", 9, 0},
                    RawEntry("bad.dat", INVALID_FILE_INDEX),
                    RawEntry("far.dat", 1000),
                    RawEntry("neg.dat", -2)});
        // The three raw entries are stored as well, so only their block index can be the reason
        // for a refusal. For data/b.dat the block says 8 and the package 99; for c.txt the low
        // half of the stamp is 9, which matches.
        StorePackageFiles({{"data/a.dat", 7, "a"},
                           {"data/b.dat", 99, "b"},
                           // Only the low half of a stored stamp counts.
                           {"c.txt", (UINT64_C(5) << 32) | 9, "c"},
                           {"bad.dat", 0, "x"},
                           {"far.dat", 0, "x"},
                           {"neg.dat", 0, "x"}});
        ASSERT_EQ(CreateFileMgr(), 1);
    }
};

TEST_F(XIsFileAvailableTest, Table)
{
    struct XCase
    {
        const QZWCHAR* pszName;
        int nExpected;
        bool bLogged;  // the failure line of a name without a block
    } Cases[] = {
        {QZW("data/a.dat"), 1, false},
        {QZW("data/b.dat"), 0, false},  // stored with another stamp
        {QZW("c.txt"), 1, false},
        {QZW("data/d.dat"), 0, false},  // not stored
        {QZW("nothere.dat"), 0, true},
        {QZW("data"), 0, true},
        {QZW("bad.dat"), 0, true},
        // Indices outside the block table count as no block.
        {QZW("far.dat"), 0, true},
        {QZW("neg.dat"), 0, true},
    };
    for (const XCase& Case : Cases)
    {
        // A new capture for each case keeps the lines of earlier names out of the comparison.
        XLogCapture Capture;
        EXPECT_EQ(m_pFileMgr->IsFileAvailable(Case.pszName), Case.nExpected) << Narrow(Case.pszName);
        std::vector<std::pair<std::string, std::string> > Expected;
        // A name that has a block but fails on the package side, such as data/b.dat or data/d.dat,
        // is refused without a log line.
        if (Case.bLogged)
            Expected.push_back(std::make_pair("nFileIndex != INVALID_FILE_INDEX", "XFileMgr::IsFileAvailable"));
        EXPECT_EQ(Capture.Failures(), Expected) << Narrow(Case.pszName);
    }
}

TEST_F(XIsFileAvailableTest, LogLineNamesTheSourceFile)
{
    XLogCapture Capture;
    m_pFileMgr->IsFileAvailable(QZW("nothere.dat"));
    std::vector<XLogEntry> Entries = Capture.Entries();
    // This must stop the test on a mismatch, because Entries[0] is read next.
    ASSERT_EQ(Entries.size(), 1u);
    EXPECT_EQ(Entries[0].nLevel, 3);
    EXPECT_NE(Entries[0].strText.find(") at FileMgr.cpp:"), std::string::npos) << Entries[0].strText;
}

TEST_F(XIsFileAvailableTest, RewriteWithTheBlockStampMakesItAvailable)
{
    ASSERT_EQ(m_pFileMgr->IsFileAvailable(QZW("data/b.dat")), 0);
    // Stamp 8 is the one in the block and replaces the stored 99, so the same manager changes its
    // answer without a new set-up.
    ASSERT_TRUE(m_pFileMgr->WriteCachePackageFile(QZW("data/b.dat"), 8, "new", 3));
    EXPECT_EQ(m_pFileMgr->IsFileAvailable(QZW("data/b.dat")), 1);
}

TEST_F(XIsFileAvailableTest, RemovedFileIsNoLongerAvailable)
{
    // The index still lists the file with stamp 7; only the package side of the rule changes.
    ASSERT_TRUE(m_pFileMgr->DeleteCachePackageFile(QZW("data/a.dat")));
    EXPECT_EQ(m_pFileMgr->IsFileAvailable(QZW("data/a.dat")), 0);
}
}  // namespace
