// The folder tree: loading tree sections, lookups and the depth-first walk.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "FileIndex.h"
#include "FileTree.h"
#include "IndexBuilder.h"
#include "LogCapture.h"
#include "TestPlatform.h"
#include "LogCapture.h"
#include "TestText.h"

namespace
{

// A condition text and the function that logged it, in log order.
typedef std::vector<std::pair<std::string, std::string> > XFailures;

// Many cases are only about names or structure, so the index defaults to 0. The record is a kind
// byte 0, four bytes of index, the name and a zero byte, which makes F("x") 7 bytes long.
std::string F(const std::string& strName, int32_t nFileIndex = 0)
{
    return XIndexFileRecord(strName, nFileIndex);
}

// The default of -1 gives the record the true length of strSection. Another value is stored as it
// is, so that a case can lie about the length. The parameter has 64 bits to keep 0xFFFFFFFF apart
// from -1.
std::string D(const std::string& strName, const std::string& strSection, int64_t nDataLen = -1)
{
    return XIndexFolderRecord(strName, strSection, nDataLen);
}

// The length is passed explicitly because sections are full of zero bytes. Nothing but the records
// themselves tells Load where a name ends.
int LoadSection(XFileTreeFolder& Root, const std::string& strSection)
{
    return Root.Load((const unsigned char*)strSection.data(), strSection.size());
}

struct XVisit
{
    std::string strPath;
    std::string strName;
    int nFileIndex;
    // The vector comparisons in the traversal tests rely on this operator.
    bool operator==(const XVisit& Other) const
    {
        return strPath == Other.strPath && strName == Other.strName && nFileIndex == Other.nFileIndex;
    }
};

// Found by the test framework when a comparison fails, so that the visits are printed as text and
// not as raw bytes.
std::ostream& operator<<(std::ostream& Out, const XVisit& Visit)
{
    return Out << "{" << Visit.strPath << ", " << Visit.strName << ", " << Visit.nFileIndex << "}";
}

struct XCollector
{
    std::vector<XVisit> Visits;
    size_t uStopAt = 0;  // return 0 on this call (1-based); 0: never
};

// The visit is stored before the count is compared, so the call that stops the walk is among the
// visits. The size is at least 1 by then, which is why a uStopAt of 0 never matches.
int CollectCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    XCollector* pCollector = (XCollector*)pvContext;
    pCollector->Visits.push_back(XVisit{Narrow(pszFullPath), Narrow(pszName), nFileIndex});
    return pCollector->Visits.size() == pCollector->uStopAt ? 0 : 1;
}

// Hands back the visits and, through pnResult, what Traverse returned, so that a test can check
// how far a failed walk got.
std::vector<XVisit> TraverseAll(const XFileTreeFolder* pFolder, const std::string& strBase, int* pnResult)
{
    XCollector Collector;
    *pnResult = pFolder->Traverse(CollectCallback, &Collector, Widen(strBase).c_str());
    return Collector.Visits;
}

// ------------------------------------------------------------------ load

struct XLoadCase
{
    const char* pszWhat;
    std::string strSection;
    int nResult;
    std::vector<std::string> Conditions;  // in order; all from XFileTreeFolder::Load
};

TEST(FileTreeLoad, SectionsAndTheirFailures)
{
    // Five zero bytes for the kind and the index, then "ab" without its terminator. The length of
    // 7 is given because the constructor would otherwise stop at the first zero byte.
    const std::string strNameCut("\0\0\0\0\0ab", 7);
    const std::string strTooLong = "pThisTreeNodeData->uDataLen <= (size_t)(pbyEnd - pbyPos)";
    // A failure is logged once where it occurs and then as "nRetCode" by each level above it. In
    // "failure two levels deep" the record of c lies in b's section and claims 8 bytes where 7
    // follow. Loading b logs the length check, then a and the root add one line each, three in
    // all. The last byte of a section may be a terminator, but a name must not run up to the end
    // without one.
    const std::vector<XLoadCase> Cases = {
        {"empty section", "", 1, {}},
        {"terminator is the section's last byte", F("a.dat", 3), 1, {}},
        {"empty name", F(""), 1, {}},
        {"empty folder", D("data", "") + F("x"), 1, {}},
        {"same name in two folders", D("a", F("readme.txt")) + D("b", F("readme.txt")), 1, {}},
        {"case-distinct siblings", F("Readme.txt") + F("readme.txt"), 1, {}},
        {"stray bytes that differ stay distinct", F("\xff") + F("\xfe") + F("\xef\xbf\xbd"), 1, {}},
        {"section ends inside a name", strNameCut, 0, {"pbyNameEnd < pbyEnd"}},
        {"one byte", std::string(1, '\0'), 0, {"pbyNameEnd < pbyEnd"}},
        {"five bytes", std::string(5, '\0'), 0, {"pbyNameEnd < pbyEnd"}},
        {"trailing byte after the last record", F("a") + std::string(1, '\0'), 0, {"pbyNameEnd < pbyEnd"}},
        {"duplicate siblings", F("readme.txt") + F("readme.txt", 1), 0, {"it == m_LinkTable.end()"}},
        {"file and folder of one name", F("a") + D("a", ""), 0, {"it == m_LinkTable.end()"}},
        {"duplicate after a later name", F("b") + F("c") + F("b"), 0, {"it == m_LinkTable.end()"}},
        {"folder one byte longer than its enclosing section", D("a", F("x"), 8), 0, {strTooLong}},
        {"folder length far beyond", D("a", "", 0xFFFFFFFFLL), 0, {strTooLong}},
        {"duplicate one level deep", D("a", F("x") + F("x")), 0, {"it == m_LinkTable.end()", "nRetCode"}},
        {"failure two levels deep",
         D("a", D("b", D("c", F("x"), 8))),
         0,
         {strTooLong, "nRetCode", "nRetCode"}},
        {"inner section cut inside a name", F("ok") + D("a", D("b", strNameCut)), 0,
         {"pbyNameEnd < pbyEnd", "nRetCode", "nRetCode"}},
    };

    for (const XLoadCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszWhat);
        // Declared inside the loop, so each case starts with an empty log and an empty tree.
        XLogCapture Log;
        XFileTreeFolder Root;
        EXPECT_EQ(Case.nResult, LoadSection(Root, Case.strSection));
        XFailures Expected;
        for (const std::string& strCondition : Case.Conditions)
            Expected.push_back(std::make_pair(strCondition, std::string("XFileTreeFolder::Load")));
        EXPECT_EQ(Expected, Log.Failures());
        EXPECT_EQ(Log.Count(), Expected.size());
        EXPECT_EQ(std::vector<std::string>(Expected.size(), "FileTree.cpp"), FailureSourceFiles(Log));
    }
}

TEST(FileTreeLoad, NodesCarryKindParentNameAndIndex)
{
    XFileTreeFolder Root;
    // Only the three top-level nodes belong in the root's own table; a.dat and sub have to end up
    // in the table of "data".
    ASSERT_EQ(1, LoadSection(Root, F("b.dat", 5) + D("data", F("a.dat", -1) + D("sub", "")) + F("c", 9)));

    ASSERT_EQ(3u, Root.m_LinkTable.size());
    for (const auto& Entry : Root.m_LinkTable)
    {
        EXPECT_EQ(Entry.first, Entry.second->pszName) << "the key is the node's own name";
        // Parents are compared by address, so a node must point at the very folder object that
        // holds it, and the root must stay where it is while its tree is in use.
        EXPECT_EQ(&Root, Entry.second->pParent);
    }

    const XFileTreeFolder* pData = Root.GetFolder(QZW("data"));
    ASSERT_NE(nullptr, pData);
    EXPECT_EQ(1, pData->bFolder);
    EXPECT_EQ("data", Narrow(pData->pszName));
    const XFileTreeFile* pFile = Root.GetFileNode(QZW("data/a.dat"));
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ(0, pFile->bFolder);
    EXPECT_EQ(pData, pFile->pParent);
    EXPECT_EQ("a.dat", Narrow(pFile->pszName));
    // The index was written as -1, which is how a tree marks a file without an index.
    EXPECT_EQ(INVALID_FILE_INDEX, pFile->nFileIndex);
    EXPECT_EQ(5, Root.GetFileNode(QZW("b.dat"))->nFileIndex);
    EXPECT_EQ(9, Root.GetFileNode(QZW("c"))->nFileIndex);
    const XFileTreeFolder* pSub = Root.GetFolder(QZW("data/sub"));
    ASSERT_NE(nullptr, pSub);
    EXPECT_EQ(pData, pSub->pParent);
    // A folder record with a length of 0 gives a node with an empty table, not a missing one.
    EXPECT_TRUE(pSub->m_LinkTable.empty());
}

// A failed Load does not roll back. Callers that get 0 are left with a partly filled tree.
TEST(FileTreeLoad, FailureKeepsWhatWasAddedBefore)
{
    XLogCapture Log;
    XFileTreeFolder Root;
    ASSERT_EQ(0, LoadSection(Root, F("first", 1) + D("data", F("inner", 2) + F("inner", 3)) + F("never", 4)));
    ASSERT_NE(nullptr, Root.GetFileNode(QZW("first")));
    const XFileTreeFile* pInner = Root.GetFileNode(QZW("data/inner"));
    ASSERT_NE(nullptr, pInner);
    // The second "inner" carried index 3. The duplicate is refused, so the node keeps the 2 of the
    // first record.
    EXPECT_EQ(2, pInner->nFileIndex);
    // The failure inside "data" ends the load of the root too, so the record behind that folder is
    // not read.
    EXPECT_EQ(nullptr, Root.GetFileNode(QZW("never")));
}

// --------------------------------------------------------------- lookups

struct XLookupCase
{
    std::string strPath;
    const char* pszFile;    // name of the file GetFileNode gives, or null
    const char* pszFolder;  // name of the folder GetFolder gives ("" root), or null
    const char* pszFolderLog;  // condition GetFolder logs, or null
};

TEST(FileTreeLookup, PathsToFilesAndFolders)
{
    // "d/" and 253 characters make 255, the longest path accepted. The string has to outlive
    // Cases, whose last row keeps a pointer into it.
    const std::string strLong(253, 'n');
    const std::string strLonger(254, 'n');
    XFileTreeFolder Root;
    // Some of these names load but cannot be reached by a path. Both separators split a path, so
    // "a/b" is looked up as "b" inside "a" and is not found, and the folder with the empty name is
    // not matched by a leading slash.
    ASSERT_EQ(1, LoadSection(Root, D("data", F("a.dat", 7) + D("sub", F("deep.txt", 8))) + F("top.txt", 1) +
                                       D("d", F(strLong, 2) + F(strLonger, 3)) + D("", F("hidden")) +
                                       F("a/b") + F("c\\d")));
    // GetFolder logs when a name on the path turns out to be a file. A name that does not exist
    // gives null without a log line, and so does a trailing slash after a folder: "data/" asks for
    // an empty name inside "data". The empty path is the root itself for GetFolder and nothing for
    // GetFileNode.
    const std::vector<XLookupCase> Cases = {
        {"data/a.dat", "a.dat", nullptr, "it->second->bFolder"},
        {"data\\a.dat", "a.dat", nullptr, "it->second->bFolder"},
        {"data/sub/deep.txt", "deep.txt", nullptr, "it->second->bFolder"},
        {"data\\sub/deep.txt", "deep.txt", nullptr, "it->second->bFolder"},
        {"top.txt", "top.txt", nullptr, "it->second->bFolder"},
        {"Data/a.dat", nullptr, nullptr, nullptr},
        {"/data/a.dat", nullptr, nullptr, nullptr},
        {"data//a.dat", nullptr, nullptr, nullptr},
        {"data/a.dat/", nullptr, nullptr, "it->second->bFolder"},
        {"data/a.dat/x", nullptr, nullptr, "it->second->bFolder"},
        {"data", nullptr, "data", nullptr},
        {"data/", nullptr, nullptr, nullptr},
        {"data\\sub", nullptr, "sub", nullptr},
        {"data/none", nullptr, nullptr, nullptr},
        {"none/a.dat", nullptr, nullptr, nullptr},
        {"", nullptr, "", nullptr},
        {"/", nullptr, nullptr, nullptr},
        {"/hidden", nullptr, nullptr, nullptr},
        {"a/b", nullptr, nullptr, nullptr},
        {"c\\d", nullptr, nullptr, nullptr},
        {"d/" + strLong, strLong.c_str(), nullptr, "it->second->bFolder"},  // 255 characters
    };

    for (const XLookupCase& Case : Cases)
    {
        SCOPED_TRACE("path \"" + Case.strPath + "\"");
        // Kept in a variable because both lookups below take a pointer into it.
        XWString strPath = Widen(Case.strPath);
        {
            // Each lookup has its own capture, so that a line from GetFolder cannot be taken for
            // one from GetFileNode.
            XLogCapture Log;
            const XFileTreeFile* pFile = Root.GetFileNode(strPath.c_str());
            if (Case.pszFile)
            {
                ASSERT_NE(nullptr, pFile);
                EXPECT_EQ(Case.pszFile, Narrow(pFile->pszName));
            }
            else
                EXPECT_EQ(nullptr, pFile);
            // GetFileNode stays silent in every row, even where the path leads through a file or
            // ends at a folder.
            EXPECT_EQ(0u, Log.Count());
        }
        {
            XLogCapture Log;
            const XFileTreeFolder* pFolder = Root.GetFolder(strPath.c_str());
            if (!Case.pszFolder)
                EXPECT_EQ(nullptr, pFolder);
            else if (!*Case.pszFolder)
                EXPECT_EQ(&Root, pFolder);
            else
            {
                ASSERT_NE(nullptr, pFolder);
                EXPECT_EQ(Case.pszFolder, Narrow(pFolder->pszName));
            }
            // At most one line is expected, since the lookup ends at the first name that is not a
            // folder.
            XFailures Expected;
            if (Case.pszFolderLog)
                Expected.push_back(std::make_pair(std::string(Case.pszFolderLog), "XFileTreeFolder::GetFolder"));
            EXPECT_EQ(Expected, Log.Failures());
            EXPECT_EQ(Expected.size(), Log.Count());
        }
    }
}

// The limit applies to the whole path, not to a single name, and breaking it is logged. That sets
// it apart from a path which is just not found.
TEST(FileTreeLookup, PathsOver255CharactersAreRefused)
{
    const std::string strLonger(254, 'n');
    XFileTreeFolder Root;
    ASSERT_EQ(1, LoadSection(Root, D("d", F(strLonger, 3))));
    XWString strPath = Widen("d/" + strLonger);  // 256 characters; the file exists
    ASSERT_EQ(256u, strPath.size());

    XLogCapture Log;
    EXPECT_EQ(nullptr, Root.GetFileNode(strPath.c_str()));
    EXPECT_EQ(nullptr, Root.GetFolder(strPath.c_str()));
    // The refusal does not depend on the tree: 1000 characters without a separator fail in the
    // same way.
    EXPECT_EQ(nullptr, Root.GetFileNode(Widen(std::string(1000, 'x')).c_str()));
    EXPECT_EQ(XFailures({{"nRetCode", "XFileTreeFolder::GetFileNode"},
                         {"nRetCode", "XFileTreeFolder::GetFolder"},
                         {"nRetCode", "XFileTreeFolder::GetFileNode"}}),
              Log.Failures());
    EXPECT_EQ(std::vector<std::string>(3, "FileTree.cpp"), FailureSourceFiles(Log));
}

// An empty section is a valid tree, so Load succeeds and the lookups give plain misses.
TEST(FileTreeLookup, EmptyTree)
{
    XFileTreeFolder Root;
    ASSERT_EQ(1, LoadSection(Root, ""));
    EXPECT_EQ(nullptr, Root.GetFileNode(QZW("")));
    EXPECT_EQ(nullptr, Root.GetFileNode(QZW("a")));
    EXPECT_EQ(&Root, Root.GetFolder(QZW("")));
    EXPECT_EQ(nullptr, Root.GetFolder(QZW("a")));
}

// ------------------------------------------------------------- traversal

TEST(FileTreeTraverse, DepthFirstInCodeUnitOrder)
{
    XFileTreeFolder Root;
    // The records are deliberately out of order. Each folder is walked by its own names, files and
    // folders mixed: "B" (42) comes before "a" (61), and "a" before "a.dat" because it is a
    // prefix. Sorting by full path would differ, as "." (2E) is below "/" (2F) and would put a.dat
    // ahead of a/x.
    ASSERT_EQ(1, LoadSection(Root, F("b", 1) + F("B", 2) + F("a.dat", 3) + D("a", F("y", 5) + F("x", 4)) +
                                       D("empty", "")));
    int nResult = 0;
    std::vector<XVisit> Visits = TraverseAll(&Root, "", &nResult);
    EXPECT_EQ(1, nResult);
    EXPECT_EQ(std::vector<XVisit>({{"B", "B", 2}, {"a/x", "x", 4}, {"a/y", "y", 5}, {"a.dat", "a.dat", 3},
                                   {"b", "b", 1}}),
              Visits);
}

TEST(FileTreeTraverse, NamesAboveTheBasicPlaneSortBeforeFullwidthForms)
{
    // U+1F600 is stored as the surrogates D83D DE00, below U+FF01.
    const std::string strEmoji = "\xF0\x9F\x98\x80";
    const std::string strFullwidth = "\xEF\xBC\x81";
    XFileTreeFolder Root;
    // The expected order holds for 16-bit units only. By code point or by UTF-8 bytes, F0 against
    // EF, the emoji would come last.
    ASSERT_EQ(1, LoadSection(Root, F(strFullwidth, 1) + F(strEmoji, 2) + F("z", 3)));
    int nResult = 0;
    std::vector<XVisit> Visits = TraverseAll(&Root, "", &nResult);
    EXPECT_EQ(1, nResult);
    EXPECT_EQ(std::vector<XVisit>({{"z", "z", 3}, {strEmoji, strEmoji, 2}, {strFullwidth, strFullwidth, 1}}),
              Visits);
}

TEST(FileTreeTraverse, BasePathIsUsedUnchanged)
{
    XFileTreeFolder Root;
    ASSERT_EQ(1, LoadSection(Root, D("data", F("a.dat", 7)) + F("z", -1)));
    // A slash is put behind any base that is not empty, without a look at how the base ends, so
    // "x/" gives "x//z". An empty base adds no slash. Backslashes in the base are not converted.
    const std::vector<std::tuple<std::string, std::string, std::string> > Cases = {
        {"", "data/a.dat", "z"}, {"x", "x/data/a.dat", "x/z"}, {"x/", "x//data/a.dat", "x//z"},
        {"x\\y", "x\\y/data/a.dat", "x\\y/z"}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE("base \"" + std::get<0>(Case) + "\"");
        int nResult = 0;
        std::vector<XVisit> Visits = TraverseAll(&Root, std::get<0>(Case), &nResult);
        EXPECT_EQ(1, nResult);
        EXPECT_EQ(std::vector<XVisit>({{std::get<1>(Case), "a.dat", 7}, {std::get<2>(Case), "z", INVALID_FILE_INDEX}}),
                  Visits);
    }
}

TEST(FileTreeTraverse, SubFolderWalkStaysInsideIt)
{
    XFileTreeFolder Root;
    ASSERT_EQ(1, LoadSection(Root, F("a", 1) + D("m", D("n", F("x", 2)) + F("y", 3)) + F("z", 4)));
    const XFileTreeFolder* pFolder = Root.GetFolder(QZW("m"));
    ASSERT_NE(nullptr, pFolder);
    int nResult = 0;
    // The folder does not supply its own path. The "m" at the front of the results is the base
    // that the caller passed.
    EXPECT_EQ(std::vector<XVisit>({{"m/n/x", "x", 2}, {"m/y", "y", 3}}), TraverseAll(pFolder, "m", &nResult));
    EXPECT_EQ(1, nResult);
    // Here the base is "n" although the folder lies at m/n, so the visit reads "n/x" and not
    // "m/n/x".
    EXPECT_EQ(std::vector<XVisit>({{"n/x", "x", 2}}), TraverseAll(Root.GetFolder(QZW("m/n")), "n", &nResult));
}

TEST(FileTreeTraverse, EmptyTreeCallsNothing)
{
    XFileTreeFolder Root;
    // Folders are not reported to the callback, so a tree made of folders alone gives success and
    // no visits.
    ASSERT_EQ(1, LoadSection(Root, D("a", D("b", ""))));
    int nResult = 0;
    EXPECT_TRUE(TraverseAll(&Root, "", &nResult).empty());
    EXPECT_EQ(1, nResult);
    XFileTreeFolder Empty;
    // The length is checked when a child's name is joined to the base. Without children even a
    // base of 600 characters succeeds.
    EXPECT_TRUE(TraverseAll(&Empty, std::string(600, 'x'), &nResult).empty());
    EXPECT_EQ(1, nResult);
}

TEST(FileTreeTraverse, CallbackThatStopsEndsTheWalk)
{
    XFileTreeFolder Root;
    // The walk order is 1, 2/3, 2/4, 2/5, 6. The third call comes from inside the folder, so the
    // stop has to end the inner walk and the outer one.
    ASSERT_EQ(1, LoadSection(Root, F("1") + D("2", F("3") + F("4") + F("5")) + F("6")));
    XLogCapture Log;
    XCollector Collector;
    Collector.uStopAt = 3;
    EXPECT_EQ(0, Root.Traverse(CollectCallback, &Collector, QZW("")));
    ASSERT_EQ(3u, Collector.Visits.size());
    EXPECT_EQ("2/4", Collector.Visits[2].strPath);
    // A stop asked for by the callback returns 0 as an error does, but without a log line. That is
    // the only way to tell the two apart.
    EXPECT_EQ(0u, Log.Count());
}

// Path lengths count the base, the slashes and the names, in wide characters. 0 is refused as well
// as 512 and above.
TEST(FileTreeTraverse, FullPathsUpTo511Characters)
{
    struct XCase
    {
        const char* pszWhat;
        std::string strSection;
        std::string strBase;
        size_t uVisits;  // files delivered before the walk ends
        int nResult;
    };
    const std::string strNested(509, 'n');  // "f/" + 509 = 511
    // The base "x" and its slash take 2 characters, which leaves 509 for a name; "f/g/" takes 4
    // and leaves 507. In the 512 case two levels down, "0" and "f/g/ok" are delivered, then 4 +
    // 508 = 512 fails and zz, y and z are dropped. A file with an empty name under an empty base
    // gives a path of length 0.
    const std::vector<XCase> Cases = {
        {"511 at the top", F(std::string(511, 'a')) + F("b"), "", 2, 1},
        {"512 at the top", F(std::string(512, 'a')) + F("b"), "", 0, 0},
        {"511 with a base", F(std::string(509, 'a')), "x", 1, 1},
        {"512 with a base", F(std::string(510, 'a')), "x", 0, 0},
        {"511 two levels down", F("0") + D("f", D("g", F(std::string(507, 'a'))) + F(strNested)), "", 3, 1},
        {"512 two levels down, later files not visited",
         F("0") + D("f", D("g", F("ok") + F(std::string(508, 'p')) + F("zz")) + F("y")) + F("z"), "", 2, 0},
        {"empty path", F(""), "", 0, 0},
        {"base of 512 characters", F("a"), std::string(512, 'x'), 0, 0},
    };
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszWhat);
        XFileTreeFolder Root;
        ASSERT_EQ(1, LoadSection(Root, Case.strSection));
        XLogCapture Log;
        int nResult = -1;
        std::vector<XVisit> Visits = TraverseAll(&Root, Case.strBase, &nResult);
        EXPECT_EQ(Case.nResult, nResult);
        EXPECT_EQ(Case.uVisits, Visits.size());
        for (const XVisit& Visit : Visits)
            EXPECT_GE(511u, Widen(Visit.strPath).size());
        // A path that is too long is logged once, however deep it lies. Load, by contrast, adds a
        // line for each level.
        XFailures Expected;
        if (!Case.nResult)
            Expected.push_back({"nRetCode > 0 && nRetCode < _countof(wszSubNodeFullPath)", "XFileTreeFolder::Traverse"});
        EXPECT_EQ(Expected, Log.Failures());
        EXPECT_EQ(Expected.size(), Log.Count());
        EXPECT_EQ(std::vector<std::string>(Expected.size(), "FileTree.cpp"), FailureSourceFiles(Log));
    }
}

// --------------------------------------------------------- deep nesting

// Folders nested uDepth deep, each named strName, around strInnermost.
std::string NestedFolders(size_t uDepth, const std::string& strName, const std::string& strInnermost)
{
    std::string strOut;
    // The exact final size: each level costs a kind byte, four length bytes, the name and its
    // terminator. The string is built from the outside in, in one pass, because wrapping it level
    // by level would copy the whole of it every time.
    strOut.reserve(uDepth * (6 + strName.size()) + strInnermost.size());
    for (size_t i = 0; i < uDepth; ++i)
    {
        // The length covers all that is nested inside level i. With a depth of 2, the name "a" and
        // 7 innermost bytes, level 0 gets 1 * 7 + 7 = 14 and level 1 gets 0 * 7 + 7 = 7.
        uint64_t uDataLen = (uDepth - 1 - i) * (6 + strName.size()) + strInnermost.size();
        strOut.push_back('\1');
        XAppendIndexU32(strOut, (uint32_t)uDataLen);
        strOut += strName;
        strOut.push_back('\0');
    }
    return strOut + strInnermost;
}

// A stack of 1 MiB spread over 300000 levels leaves about 3.5 bytes for each, less than a return
// address, so one nested call per level cannot fit.
const size_t DEEP_LEVELS = 300000;

// Carries the input to the thread and the results back. The body only records, and the test checks
// after the thread has ended. The starting values of -1 differ from both 0 and 1, so a body that
// did not run cannot pass.
struct XDeepRun
{
    std::string strSection;
    // A plain function pointer, so the lambdas given to it cannot capture; all they need goes
    // through the XDeepRun.
    void (*pfnBody)(XDeepRun*);
    int nLoad = -1;
    int nTraverse = -1;
    bool bFolderFound = false;
    bool bFileFound = false;
    size_t uLogLines = 0;
    size_t uVisits = 0;
};

void DeepThread(void* pvRun)
{
    XDeepRun* pRun = (XDeepRun*)pvRun;
    pRun->pfnBody(pRun);
}

// Runs the body on a thread with the 1 MiB stack that a game's thread has.
void RunOnGameThread(XDeepRun* pRun)
{
    XThread Thread;
    // A failed assertion here leaves only this helper. The test goes on, and its own checks then
    // fail on the untouched starting values.
    ASSERT_NE(0, Thread.Create(DeepThread, pRun));
    // The run is a local variable of the test, so the thread must be finished before the results
    // are read or the variable goes away.
    Thread.WaitForExit();
}

TEST(FileTreeDeep, NestingDeeperThanTheStackLoadsWalksAndGoes)
{
    XDeepRun Run;
    Run.strSection = NestedFolders(DEEP_LEVELS, "a", F("f", 1));
    Run.pfnBody = [](XDeepRun* pRun) {
        XLogCapture Log(true);
        // Created and deleted inside the body, so that tearing down the deep tree also happens on
        // the small stack.
        XFileTreeFolder* pRoot = new XFileTreeFolder;
        pRun->nLoad = LoadSection(*pRoot, pRun->strSection);
        // 128 names of one character and 127 slashes make 255 characters, the most that GetFolder
        // takes.
        std::string strPath = "a";
        for (int i = 1; i < 128; ++i)
            strPath += "/a";  // 255 characters
        pRun->bFolderFound = pRoot->GetFolder(Widen(strPath).c_str()) != nullptr;
        XCollector Collector;
        // The path to level n is 2n - 1 characters long: level 256 still fits with 511, level 257
        // needs 513. The file at the bottom is therefore not reached.
        pRun->nTraverse = pRoot->Traverse(CollectCallback, &Collector, QZW(""));
        pRun->uVisits = Collector.Visits.size();
        pRun->uLogLines = Log.Count();
        delete pRoot;
    };
    RunOnGameThread(&Run);
    EXPECT_EQ(1, Run.nLoad);
    EXPECT_TRUE(Run.bFolderFound);
    // The walk ends where the path outgrows 511 characters: one line.
    EXPECT_EQ(0, Run.nTraverse);
    EXPECT_EQ(0u, Run.uVisits);
    EXPECT_EQ(1u, Run.uLogLines);
}

TEST(FileTreeDeep, FailureAtTheBottomIsReportedByEveryLevel)
{
    XDeepRun Run;
    // Empty names keep each level at 6 bytes, and the two equal files at the bottom make the
    // innermost load fail.
    Run.strSection = NestedFolders(DEEP_LEVELS, "", F("x") + F("x"));
    Run.pfnBody = [](XDeepRun* pRun) {
        XLogCapture Log(true);
        XFileIndex* pIndex = new XFileIndex;
        std::string strFile = XIndexPlainFile({}, pRun->strSection);
        // LoadFromMemory takes the bytes as they are stored in a file, so the plain image has to
        // be scrambled first.
        XScrambleIndex(strFile);
        pRun->nLoad = pIndex->LoadFromMemory((unsigned char*)&strFile[0], (uint32_t)strFile.size());
        // Read before the walk below, which logs a line of its own that must not be counted.
        pRun->uLogLines = Log.Count();
        XCollector Collector;
        // The folders are still there after the failed load, so the walk has a deep tree to go
        // through. Each empty name adds just a slash. The base "x" is needed because an empty base
        // with an empty name would be refused at the first folder.
        pRun->nTraverse = pIndex->m_RootFolder.Traverse(CollectCallback, &Collector, QZW("x"));
        pRun->uVisits = Collector.Visits.size();
        // Deleting an index whose load failed has to cope with the same depth as deleting a
        // complete one.
        delete pIndex;
    };
    RunOnGameThread(&Run);
    EXPECT_EQ(0, Run.nLoad);
    // The duplicate, one "nRetCode" per enclosing folder, one from the index.
    EXPECT_EQ(1 + DEEP_LEVELS + 1, Run.uLogLines);
    EXPECT_EQ(0, Run.nTraverse);
    EXPECT_EQ(0u, Run.uVisits);
}

}  // namespace
