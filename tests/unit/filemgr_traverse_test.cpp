// Listing the index's files under a folder for the host.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileMgrFixture.h"

namespace
{
// Holds copies, so the log does not depend on how long the callback's pointers stay valid.
struct XVisit
{
    std::string strFullPath;
    std::string strName;
};

struct XVisitLog
{
    std::vector<XVisit> Visits;
    // The default is the largest size_t, which no walk reaches, so a plain log never stops one.
    size_t uStopAfter = (size_t)-1;
};

int RecordVisit(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, void* pvContext)
{
    XVisitLog* pLog = (XVisitLog*)pvContext;
    pLog->Visits.push_back(XVisit{Narrow(pszFullPath), Narrow(pszName)});
    // The visit is logged before it is counted, so the one that stops the walk is in the log too.
    // With uStopAfter at 3, the first two visits return 1 and the third returns 0.
    return pLog->Visits.size() < pLog->uStopAfter ? 1 : 0;
}

std::vector<std::string> Paths(const XVisitLog& Log)
{
    std::vector<std::string> Result;
    for (const XVisit& Visit : Log.Visits)
        Result.push_back(Visit.strFullPath);
    return Result;
}

class XTraverseRemoteDirTest : public XFileMgrFixture
{
protected:
    void SetUp() override
    {
        XFileMgrFixture::SetUp();
        // An entry whose file index is invalid is still listed: "bad" appears in the expected walk
        // of the root.
        XIndexEntry Invalid;
        Invalid.strPath = "bad";
        Invalid.bRawFileIndex = 1;
        Invalid.nFileIndex = INVALID_FILE_INDEX;
        WriteIndex({{"data/sub/b.dat", 1, 0}, {"a.txt", 2, 0}, {"data/a.dat", 3, 0}, {"data/c.dat", 4, 0},
                    {"z/y.dat", 5, 0}, {"empty/", 0, 0}, Invalid});
        // A fatal failure in SetUp() keeps the test body from running, so the tests can use
        // m_pFileMgr without a check.
        ASSERT_EQ(CreateFileMgr(), 1);
    }
};

TEST_F(XTraverseRemoteDirTest, WalksTheFolderGiven)
{
    const std::vector<std::string> All = {"a.txt", "bad", "data/a.dat", "data/c.dat", "data/sub/b.dat", "z/y.dat"};
    // Null and the empty string both mean the root. A file's own path, an unknown folder, a
    // leading or trailing slash and a different letter case all report nothing, and "empty" is a
    // known folder without files.
    struct XCase
    {
        const QZWCHAR* pszPath;
        std::vector<std::string> Expected;
    } Cases[] = {
        {nullptr, All},
        {QZW(""), All},
        {QZW("data"), {"data/a.dat", "data/c.dat", "data/sub/b.dat"}},
        // The path is the base of what is reported, separators and all.
        {QZW("data\\sub"), {"data\\sub/b.dat"}},
        {QZW("empty"), {}},
        {QZW("a.txt"), {}},
        {QZW("data/a.dat"), {}},
        {QZW("missing"), {}},
        {QZW("data/"), {}},
        {QZW("/data"), {}},
        {QZW("Data"), {}},
    };
    for (const XCase& Case : Cases)
    {
        XVisitLog Log;
        m_pFileMgr->TraverseRemoteDir(Case.pszPath, RecordVisit, &Log, 0);
        // Null is printed as a word, because streaming or converting a null string is not an
        // option here.
        EXPECT_EQ(Paths(Log), Case.Expected) << "path [" << (Case.pszPath ? Narrow(Case.pszPath) : "null") << "]";
    }
}

TEST_F(XTraverseRemoteDirTest, PassesNameAndContext)
{
    XVisitLog Log;
    m_pFileMgr->TraverseRemoteDir(QZW("data"), RecordVisit, &Log, 0);
    ASSERT_EQ(Log.Visits.size(), 3u);
    EXPECT_EQ(Log.Visits[0].strName, "a.dat");
    EXPECT_EQ(Log.Visits[1].strName, "c.dat");
    // b.dat comes last because it lies in data/sub, and the walk is in order of the path, not of
    // the bare name.
    EXPECT_EQ(Log.Visits[2].strName, "b.dat");
}

TEST_F(XTraverseRemoteDirTest, CallbackThatStopsEndsTheWalk)
{
    XVisitLog Log;
    // The third file is the first one inside "data", so the stop must skip the rest of that folder
    // and also "z", which the root would visit next.
    Log.uStopAfter = 3;
    m_pFileMgr->TraverseRemoteDir(nullptr, RecordVisit, &Log, 0);
    EXPECT_EQ(Paths(Log), (std::vector<std::string>{"a.txt", "bad", "data/a.dat"}));

    // Stopping inside a subfolder ends the enclosing levels too.
    XVisitLog Nested;
    Nested.uStopAfter = 1;
    m_pFileMgr->TraverseRemoteDir(QZW("data"), RecordVisit, &Nested, 0);
    EXPECT_EQ(Paths(Nested), (std::vector<std::string>{"data/a.dat"}));
}

TEST_F(XTraverseRemoteDirTest, FourthArgumentHasNoEffect)
{
    XVisitLog Plain;
    m_pFileMgr->TraverseRemoteDir(QZW(""), RecordVisit, &Plain, 0);
    // One small, one negative and the largest 32-bit value; each must list the same files as 0
    // does.
    for (int nReserved : {1, -1, 0x7FFFFFFF})
    {
        XVisitLog Log;
        m_pFileMgr->TraverseRemoteDir(QZW(""), RecordVisit, &Log, nReserved);
        EXPECT_EQ(Paths(Log), Paths(Plain)) << nReserved;
    }
}

TEST_F(XTraverseRemoteDirTest, ExportForwards)
{
    // The global function is given no manager, yet it must list the files of the one that SetUp()
    // created.
    XVisitLog Log;
    ::TraverseRemoteDir(QZW("z"), RecordVisit, &Log, 0);
    EXPECT_EQ(Paths(Log), (std::vector<std::string>{"z/y.dat"}));
}
}  // namespace
