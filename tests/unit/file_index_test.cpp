// The index file: scrambling, header, block table and the loader's checks.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "FileIndex.h"
#include "IndexBuilder.h"
#include "LogCapture.h"
#include "TestPlatform.h"
#include "LogCapture.h"
#include "TestText.h"

namespace
{

// Each pair holds the text of a failed condition and the function that logged it. Comparing whole
// vectors checks the order and number of the failures as well as their wording.
typedef std::vector<std::pair<std::string, std::string> > XFailures;

int LoadFile(XFileIndex& Index, const std::string& strPath)
{
    return Index.Load(Widen(strPath).c_str());
}

std::string U32(uint32_t u)
{
    std::string str;
    XAppendIndexU32(str, u);
    return str;
}

// The parameters are signed so that a case can ask for a negative count: -1 passes through the
// cast and is stored as FF FF FF FF.
std::string Header(int32_t nVersion, int32_t nBlockCount)
{
    return U32((uint32_t)nVersion) + U32((uint32_t)nBlockCount);
}

TEST(FileIndexScrambling, EveryByteXorsWithItsOffset)
{
    // Zeros expose the key itself, since 0 XOR k is k. 600 bytes cross offsets 256 and 512, so the
    // key has to restart from 0 twice.
    std::string strZeros(600, '\0');
    XScrambleIndex(strZeros);
    for (size_t i = 0; i < strZeros.size(); ++i)
        ASSERT_EQ((unsigned char)(i % 256), (unsigned char)strZeros[i]) << "offset " << i;

    // The plain header is 01 followed by seven zero bytes. Byte 0 is XORed with 0 and stays 01,
    // while bytes 1 to 7 turn into their own offsets.
    std::string strHeader = Header(1, 0);
    XScrambleIndex(strHeader);
    EXPECT_EQ(std::string("\x01\x01\x02\x03\x04\x05\x06\x07", 8), strHeader);
}

TEST(FileIndexScrambling, LoaderUndoesItAcrossThe256ByteWrap)
{
    XTestTempDir Dir;
    // As stored: the header of version 1 and no blocks.
    ASSERT_TRUE(WriteBytesFile(Dir.Path("stored.idx"), std::string("\x01\x01\x02\x03\x04\x05\x06\x07", 8)));
    {
        XFileIndex Index;
        EXPECT_EQ(1, LoadFile(Index, Dir.Path("stored.idx")));
    }
    // The same header left plain reads as version 0x03020101.
    {
        XLogCapture Log;
        // The loader applies the XOR whether or not the file was scrambled, so the plain bytes 01
        // 00 00 00 turn into 01 01 02 03, and the version check refuses them.
        ASSERT_TRUE(WriteBytesFile(Dir.Path("plain.idx"), Header(1, 0)));
        XFileIndex Index;
        EXPECT_EQ(0, LoadFile(Index, Dir.Path("plain.idx")));
        EXPECT_EQ(XFailures({{"pFileHeader->nVersion == INDEX_FILE_VERSION", "XFileIndex::Load"}}),
                  Log.Failures());
    }
    // Blocks and names beyond offset 256.
    std::vector<std::pair<uint32_t, uint32_t> > Blocks;
    // 40 blocks of 8 bytes start behind the 8-byte header, so block 31 begins at 8 + 31 * 8 = 256,
    // just where the key restarts, and the tree begins at 328. Each stamp repeats i in all four of
    // its bytes, so a wrong key byte shows up in any position.
    for (uint32_t i = 0; i < 40; ++i)
        Blocks.push_back(std::make_pair(0x01010101u * i, 0xA5000000u + i));
    std::string strTree = XIndexFolderRecord("folder", XIndexFileRecord("last.bin", 39));
    ASSERT_TRUE(WritePlainIndexFile(Dir.Path("wrap.idx"), XIndexPlainFile(Blocks, strTree)));
    XFileIndex Index;
    ASSERT_EQ(1, LoadFile(Index, Dir.Path("wrap.idx")));
    // This has to stop the test on a mismatch, because the loop below indexes the table up to 39.
    ASSERT_EQ(40u, Index.m_BlockTable.size());
    for (uint32_t i = 0; i < 40; ++i)
    {
        EXPECT_EQ(Blocks[i].first, Index.m_BlockTable[i].uStamp) << i;
        EXPECT_EQ(Blocks[i].second, Index.m_BlockTable[i].uCrc) << i;
    }
    const XFileTreeFile* pFile = Index.m_RootFolder.GetFileNode(QZW("folder/last.bin"));
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ(39, pFile->nFileIndex);
}

// One file content and all that loading it must leave behind: the return value, the log lines and
// the size of the block table.
struct XHeaderCase
{
    const char* pszWhat;
    std::string strPlain;  // scrambled before writing
    int nResult;
    XFailures Failures;
    // Counted after a failed load too: a rejected tree comes after the table was read, so its
    // blocks are still there.
    size_t uBlocks;
};

TEST(FileIndexLoad, SizesHeadersAndBlockCounts)
{
    const std::pair<std::string, std::string> Short = {"uLeftDataLen >= sizeof(XIndexFileHeader)", "XFileIndex::Load"};
    const std::pair<std::string, std::string> Version = {"pFileHeader->nVersion == INDEX_FILE_VERSION",
                                                          "XFileIndex::Load"};
    // A bad count is logged twice: LoadBlockTable refuses it, then Load finds that it got no
    // position to go on from.
    const XFailures TooMany = {{"uDataLen >= uBlockDataLen", "XFileIndex::LoadBlockTable"}, {"pbyPos", "XFileIndex::Load"}};
    // One complete table entry of 8 bytes, the stamp 7 and then the CRC. The cases vary the count
    // in the header against the number of these entries.
    const std::string strBlock = U32(7) + U32(0xDEADBEEF);
    // The large counts probe the size arithmetic at 8 bytes a block. 2^29 blocks need 2^32 bytes,
    // which cut to 32 bits would be 0 and seem to fit any file. The "by a byte" case claims 2
    // blocks, or 16 bytes, and supplies 8 + 7 = 15. In "tree rejected" the tree is a lone kind
    // byte, too short to hold a name.
    std::vector<XHeaderCase> Cases = {
        {"0 bytes", "", 0, {{"nRetCode == 1", "XFileIndex::Load"}}, 0},
        {"8 bytes: version 1, no blocks", Header(1, 0), 1, {}, 0},
        {"version 0", Header(0, 0), 0, {Version}, 0},
        {"version 2", Header(2, 0), 0, {Version}, 0},
        {"block count -1", Header(1, -1), 0, {{"pFileHeader->nBlockCount >= 0", "XFileIndex::Load"}}, 0},
        {"block count one too large", Header(1, 2) + strBlock, 0, TooMany, 0},
        {"block count one too large by a byte", Header(1, 2) + strBlock + std::string(7, '\0'), 0, TooMany, 0},
        {"block count 2^29 over little data", Header(1, 1 << 29) + strBlock + strBlock, 0, TooMany, 0},
        {"block count 2^31-1", Header(1, 0x7FFFFFFF) + strBlock, 0, TooMany, 0},
        {"table ends at the end of the file", Header(1, 1) + strBlock, 1, {}, 1},
        {"tree after the table", Header(1, 1) + strBlock + XIndexFileRecord("a", 0), 1, {}, 1},
        {"tree rejected",
         Header(1, 1) + strBlock + "\1",
         0,
         {{"pbyNameEnd < pbyEnd", "XFileTreeFolder::Load"}, {"nRetCode", "XFileIndex::Load"}},
         1},
    };
    // Every length between the empty file and a whole header is short in the same way. The empty
    // file is listed above on its own, since a different check catches it.
    for (size_t uLength = 1; uLength < 8; ++uLength)
        Cases.push_back({"1 to 7 bytes", Header(1, 0).substr(0, uLength), 0, {Short}, 0});

    XTestTempDir Dir;
    for (const XHeaderCase& Case : Cases)
    {
        // The size is part of the trace because the seven short cases share one description.
        SCOPED_TRACE(std::string(Case.pszWhat) + ", " + std::to_string(Case.strPlain.size()) + " bytes");
        ASSERT_TRUE(WritePlainIndexFile(Dir.Path("case.idx"), Case.strPlain));
        XLogCapture Log;
        XFileIndex Index;
        EXPECT_EQ(Case.nResult, LoadFile(Index, Dir.Path("case.idx")));
        EXPECT_EQ(Case.Failures, Log.Failures());
        // Failures() covers the failed checks, Count() the log lines. Equal numbers mean that
        // nothing else was logged.
        EXPECT_EQ(Case.Failures.size(), Log.Count());
        // The source file is derived from the function name: "XFileIndex" is 10 characters long,
        // and the other functions expected here belong to the tree. Both bounds are needed, as the
        // two lists differ in length when the comparison above has failed.
        std::vector<std::string> Files = FailureSourceFiles(Log);
        for (size_t i = 0; i < Files.size() && i < Case.Failures.size(); ++i)
            EXPECT_EQ(Case.Failures[i].second.compare(0, 10, "XFileIndex") == 0 ? "FileIndex.cpp" : "FileTree.cpp",
                      Files[i]);
        EXPECT_EQ(Case.uBlocks, Index.m_BlockTable.size());
    }
}

// An absent file is reported by the return value alone, unlike a file of 0 bytes, which fails a
// logged check.
TEST(FileIndexLoad, MissingFileFailsWithoutALogLine)
{
    XTestTempDir Dir;
    XLogCapture Log;
    XFileIndex Index;
    EXPECT_EQ(0, LoadFile(Index, Dir.Path("none.idx")));
    EXPECT_EQ(0u, Log.Count());
}

TEST(FileIndexLoad, FileOf4GiBOrMoreIsRefused)
{
    XTestTempDir Dir;
    // A valid header, then a sparse tail: cut to 32 bits, the size would
    // read as 8 and load the header alone.
    ASSERT_TRUE(WritePlainIndexFile(Dir.Path("huge.idx"), Header(1, 0)));
    std::error_code Error;
    // The overload with an error code does not throw, so a file system that cannot hold the size
    // leads to a skip and not to a failure.
    std::filesystem::resize_file(Dir.Path("huge.idx"), 0x100000008ULL, Error);
    if (Error)
        GTEST_SKIP() << "no sparse files here";
    XLogCapture Log;
    XFileIndex Index;
    EXPECT_EQ(0, LoadFile(Index, Dir.Path("huge.idx")));
    EXPECT_EQ(XFailures({{"nRetCode", "XFileIndex::Load"}}), Log.Failures());
}

TEST(FileIndexLoad, EntriesLoadWithTheirBlocks)
{
    XTestTempDir Dir;
    // The fifth value of an entry sets its file index by hand. Three entries bring blocks 0 to 2,
    // so index 3 is the first one past the table. The trailing slash in "empty/" makes a folder
    // without files.
    ASSERT_TRUE(WriteIndexFile(Dir.Path("files.idx"), {{"data/b.dat", 11, 0xB0B0B0B0},
                                                       {"data/a.dat", 10, 0xA0A0A0A0},
                                                       {"readme.txt", 12, 0x12345678},
                                                       {"data/gone.dat", 0, 0, 1, INVALID_FILE_INDEX},
                                                       {"data/far.dat", 0, 0, 1, 3},
                                                       {"empty/"}}));
    XLogCapture Log;
    XFileIndex Index;
    ASSERT_EQ(1, LoadFile(Index, Dir.Path("files.idx")));
    EXPECT_EQ(0u, Log.Count());
    ASSERT_EQ(3u, Index.m_BlockTable.size());

    struct XExpect
    {
        const QZWCHAR* pszPath;
        int nFileIndex;
        uint32_t uStamp;  // 0: no block
        uint32_t uCrc;
    };
    // Blocks go in traversal order: a.dat, b.dat, readme.txt.
    const XExpect Expected[] = {
        {QZW("data/a.dat"), 0, 10, 0xA0A0A0A0},
        {QZW("data/b.dat"), 1, 11, 0xB0B0B0B0},
        {QZW("readme.txt"), 2, 12, 0x12345678},
        {QZW("data/gone.dat"), INVALID_FILE_INDEX, 0, 0},
        {QZW("data/far.dat"), 3, 0, 0},
    };
    for (const XExpect& Expect : Expected)
    {
        const XFileTreeFile* pFile = Index.m_RootFolder.GetFileNode(Expect.pszPath);
        ASSERT_NE(nullptr, pFile);
        EXPECT_EQ(Expect.nFileIndex, pFile->nFileIndex);
        // The two entries without a block take different routes to null: one has the invalid
        // index, the other an index equal to the table's size.
        const XIndexBlock* pBlock = Index.GetBlock(pFile->nFileIndex);
        if (!Expect.uStamp)
        {
            EXPECT_EQ(nullptr, pBlock);
            continue;
        }
        ASSERT_NE(nullptr, pBlock);
        EXPECT_EQ(Expect.uStamp, pBlock->uStamp);
        EXPECT_EQ(Expect.uCrc, pBlock->uCrc);
    }
    EXPECT_NE(nullptr, Index.m_RootFolder.GetFolder(QZW("empty")));
}

// The tree and the block table behave differently when an index is used again: the tree keeps its
// nodes, the table is replaced.
TEST(FileIndexLoad, SecondLoadIntoOneIndexFailsAtTheFirstName)
{
    XTestTempDir Dir;
    ASSERT_TRUE(WriteIndexFile(Dir.Path("files.idx"), {{"a", 1, 1}, {"b", 2, 2}}));
    ASSERT_TRUE(WriteIndexFile(Dir.Path("other.idx"), {{"c", 3, 3}}));
    XFileIndex Index;
    ASSERT_EQ(1, LoadFile(Index, Dir.Path("files.idx")));

    XLogCapture Log;
    // The root still holds "a" from the first load, so the first record of the same file is
    // already a duplicate.
    EXPECT_EQ(0, LoadFile(Index, Dir.Path("files.idx")));
    EXPECT_EQ(XFailures({{"it == m_LinkTable.end()", "XFileTreeFolder::Load"}, {"nRetCode", "XFileIndex::Load"}}),
              Log.Failures());
    // The table is reloaded rather than appended to.
    EXPECT_EQ(2u, Index.m_BlockTable.size());

    // Names not yet present are added to the existing tree.
    EXPECT_EQ(1, LoadFile(Index, Dir.Path("other.idx")));
    // The table now has the one block of other.idx, although "a" and "b" are still in the tree.
    EXPECT_EQ(1u, Index.m_BlockTable.size());
    EXPECT_NE(nullptr, Index.m_RootFolder.GetFileNode(QZW("a")));
    EXPECT_NE(nullptr, Index.m_RootFolder.GetFileNode(QZW("c")));
}

}  // namespace
