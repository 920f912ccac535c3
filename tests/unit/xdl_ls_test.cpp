// xdl ls: the index's files under a folder, as the game's listing gives them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileMgrFixture.h"
#include "XdlRunner.h"

namespace
{
int CollectLine(const QZWCHAR* pszFullPath, const QZWCHAR*, void* pvContext)
{
    *(std::string*)pvContext += Narrow(pszFullPath) + "\n";
    return 1;
}

class XdlLsTest : public XFileMgrFixture
{
protected:
    // What TraverseRemoteDir reports for the folder, one path a line.
    std::string Listing(const std::string& strFolder)
    {
        std::string strOut;
        XWString strWide = Widen(strFolder);
        m_pFileMgr->TraverseRemoteDir(strWide.c_str(), CollectLine, &strOut, 0);
        return strOut;
    }
};

TEST_F(XdlLsTest, ListsAsTheDownloaderDoes)
{
    XIndexEntry Invalid;
    Invalid.strPath = "data/none.dat";
    Invalid.bRawFileIndex = 1;
    Invalid.nFileIndex = INVALID_FILE_INDEX;
    WriteIndex({{"a.txt", 1, 0},
                {"data/a.dat", 2, 0},
                {"data/sub/b.dat", 3, 0},
                {"B.txt", 4, 0},
                {"\xE6\x95\xB0\xE6\x8D\xAE/c.dat", 5, 0},
                // Not UTF-8: the bytes must come out as the index holds them.
                {"gbk/\xB0\xA1.dat", 6, 0},
                {"empty/", 0, 0},
                Invalid});
    ASSERT_EQ(CreateFileMgr(), 1);

    struct XCase
    {
        std::vector<std::string> Args;
        int nExitCode;
        std::string strFolder;  // compared with TraverseRemoteDir when found
    } Cases[] = {
        {{"ls"}, 0, ""},
        {{"ls", ""}, 0, ""},
        {{"ls", "data"}, 0, "data"},
        {{"ls", "data\\sub"}, 0, "data\\sub"},
        {{"ls", "\xE6\x95\xB0\xE6\x8D\xAE"}, 0, "\xE6\x95\xB0\xE6\x8D\xAE"},
        {{"ls", "gbk"}, 0, "gbk"},
        {{"ls", "empty"}, 0, "empty"},
        {{"ls", "a.txt"}, 1, ""},
        {{"ls", "missing"}, 1, ""},
    };
    for (const XCase& Case : Cases)
    {
        XXdlResult Result = RunXdl(Case.Args);
        std::string strArgs = Case.Args.size() > 1 ? Case.Args[1] : "<none>";
        EXPECT_EQ(Result.nExitCode, Case.nExitCode) << strArgs;
        EXPECT_EQ(Result.strOut, Case.nExitCode == 0 ? Listing(Case.strFolder) : std::string()) << strArgs;
    }

    // The listing in full, so that the comparison above cannot pass empty.
    EXPECT_EQ(RunXdl({"ls", "data"}).strOut, "data/a.dat\ndata/none.dat\ndata/sub/b.dat\n");
    EXPECT_EQ(RunXdl({"ls", "gbk"}).strOut, "gbk/\xB0\xA1.dat\n");
}

// A listing that cannot be whole says so by its exit status, like
// `xdl index list`; the lines before the stop still go out.
TEST_F(XdlLsTest, ListingThatStopsEarlyExitsWithOne)
{
    struct XCase
    {
        const char* pszWhat;
        std::string strPlainIndex;
        std::string strBefore;  // what is listed before the stop
    } Cases[] = {
        {"a path too long to show",
         XIndexPlainFile({{1, 0}, {2, 0}},
                         XIndexFileRecord("a.dat", 0) +
                             XIndexFolderRecord(std::string(300, 'l'), XIndexFileRecord(std::string(300, 'm'), 1))),
         "a.dat\n"},
        {"an empty name", XIndexPlainFile({{1, 0}, {2, 0}}, XIndexFileRecord("", 0) + XIndexFileRecord("b.dat", 1)),
         ""},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszWhat);
        ASSERT_TRUE(WritePlainIndexFile("package_net.idx", Case.strPlainIndex));
        XXdlResult Result = RunXdl({"ls"});
        EXPECT_EQ(Result.nExitCode, 1);
        EXPECT_EQ(Result.strOut, Case.strBefore);
        Result = RunXdl({"index", "list", "package_net.idx"});
        EXPECT_EQ(Result.nExitCode, 1);
    }

    // The same files below a folder list whole.
    ASSERT_TRUE(WritePlainIndexFile(
        "package_net.idx", XIndexPlainFile({{1, 0}}, XIndexFolderRecord("d", XIndexFileRecord("", 0)))));
    XXdlResult Result = RunXdl({"ls"});
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_EQ(Result.strOut, "d/\n");
}

TEST_F(XdlLsTest, ReadsTheIndexNamedInTheSettings)
{
    WriteIndex({{"default.dat", 1, 0}});
    ASSERT_TRUE(WriteIndexFile("other.idx", {{"other.dat", 1, 0}}));
    ASSERT_TRUE(WriteBytesFile("downloader.ini", "[Downloader]\nIndexFile=other.idx\n"));
    XXdlResult Result = RunXdl({"ls"});
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_EQ(Result.strOut, "other.dat\n");
}

TEST_F(XdlLsTest, MissingIndexFails)
{
    XXdlResult Result = RunXdl({"ls"});
    EXPECT_EQ(Result.nExitCode, 2);
    EXPECT_EQ(Result.strOut, "");
    EXPECT_EQ(RunXdl({"ls", "a", "b"}).nExitCode, 2);
}

TEST_F(XdlLsTest, TakesNoLock)
{
    WriteIndex({{"a.dat", 1, 0}});
    XOS_HANDLE hLock = XOsOpenLockFile(QZW("Lock"));
    ASSERT_NE(hLock, XOS_INVALID_HANDLE);
    XXdlResult Result = RunXdl({"ls"});
    XOsCloseHandle(hLock);
    EXPECT_EQ(Result.nExitCode, 0);
    EXPECT_EQ(Result.strOut, "a.dat\n");
}
}  // namespace
