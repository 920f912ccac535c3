// The loaded index is read by the worker and the game's threads at once,
// without a lock: lookups and walks must not share any state.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileIndex.h"
#include "IndexBuilder.h"
#include "QZPlatform.h"
#include "TestText.h"

namespace
{

// Checks that one loaded index gives right answers to four threads at once. The test builds 2000
// paths in index order, loads them, and lets each thread alternate single lookups with full walks.
// CheckCallback compares each walk with the path list through a per-thread XWalkCheck, and all
// mismatches go into one atomic counter that is tested after the join.
struct XWalkCheck
{
    std::vector<XWString>* pExpected;
    size_t uNext;
    bool bSame;
};

int CheckCallback(const QZWCHAR* pszFullPath, const QZWCHAR*, int nFileIndex, void* pvContext)
{
    XWalkCheck* pCheck = (XWalkCheck*)pvContext;
    // The bound is tested first, so a walk that yields too many files is marked wrong without
    // reading past the list.
    if (pCheck->uNext >= pCheck->pExpected->size() || (*pCheck->pExpected)[pCheck->uNext] != pszFullPath ||
        nFileIndex != (int)pCheck->uNext)
        pCheck->bSame = false;
    ++pCheck->uNext;
    // Goes on even after a mismatch, so uNext ends as the full number of files visited.
    return 1;
}

TEST(FileTreeConcurrency, LookupsAndWalksFromManyThreads)
{
    std::vector<XIndexEntry> Entries;
    std::vector<XWString> Paths;
    for (int nFolder = 0; nFolder < 20; ++nFolder)
    {
        for (int nFile = 0; nFile < 100; ++nFile)
        {
            char szPath[64];
            snprintf(szPath, sizeof(szPath), "folder%02d/deeper/file%03d.dat", nFolder, nFile);
            Entries.push_back({szPath, (uint32_t)nFile, (uint32_t)nFolder});
            Paths.push_back(Widen(szPath));
        }
    }
    std::string strBytes = BuildIndexBytes(Entries);
    ASSERT_FALSE(strBytes.empty());
    XFileIndex Index;
    ASSERT_EQ(1, Index.LoadFromMemory((unsigned char*)&strBytes[0], (uint32_t)strBytes.size()));

    std::atomic<int> nFaults(0);
    std::vector<std::thread> Threads;
    for (int nThread = 0; nThread < 4; ++nThread)
    {
        Threads.emplace_back([&, nThread] {
            for (int nRound = 0; nRound < 5; ++nRound)
            {
                // Threads 0 and 3 look up nearly the same files (3, 6, 9 and so on), while 1 and 2
                // take the others; together they cover every path.
                for (size_t i = (size_t)nThread; i < Paths.size(); i += 3)
                {
                    const XFileTreeFile* pFile = Index.m_RootFolder.GetFileNode(Paths[i].c_str());
                    if (!pFile || pFile->nFileIndex != (int)i)
                    {
                        ++nFaults;
                        continue;
                    }
                    XWString strFolder = Paths[i].substr(0, Paths[i].rfind('/'));
                    // Compares node addresses: the folder found by path must be the very node the
                    // file names as its parent.
                    if (Index.m_RootFolder.GetFolder(strFolder.c_str()) != pFile->pParent)
                        ++nFaults;
                }
                XWalkCheck Check = {&Paths, 0, true};
                // The count is needed beside bSame, which stays true when a walk ends early.
                if (!Index.m_RootFolder.Traverse(CheckCallback, &Check, QZW("")) || !Check.bSame ||
                    Check.uNext != Paths.size())
                    ++nFaults;
            }
        });
    }
    for (std::thread& Thread : Threads)
        Thread.join();
    EXPECT_EQ(0, nFaults.load());
}

}  // namespace
