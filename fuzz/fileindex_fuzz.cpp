// XFileIndex over arbitrary bytes as an index file's content, then lookups
// and a walk over whatever loaded.
#include <stddef.h>
#include <stdint.h>

#include <string.h>

#include <vector>

#include "FileIndex.h"
#include "QZStandIn.h"

static void NoLog(void*, int, const char*) {}

struct XWalk
{
    XFileIndex* pIndex;
    size_t uFiles;
};

static int WalkCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    XWalk* pWalk = (XWalk*)pvContext;
    XFileTreeFolder& Root = pWalk->pIndex->m_RootFolder;
    // Every path the walk gives must be safe to look up again.
    const XFileTreeFile* pFile = Root.GetFileNode(pszFullPath);
    if (pFile)
        (void)pWalk->pIndex->GetBlock(pFile->nFileIndex);
    (void)Root.GetFolder(pszFullPath);
    (void)Root.GetFileNode(pszName);
    (void)pWalk->pIndex->GetBlock(nFileIndex);
    return ++pWalk->uFiles < 100000;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QZ_SetLogSink(NoLog, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t uSize)
{
    if (uSize > 0xFFFFFFFFu)
        return 0;
    // A buffer of exactly the input's size, so that any read past it is
    // caught.
    unsigned char* pbyBuffer = new unsigned char[uSize ? uSize : 1];
    if (uSize)
        memcpy(pbyBuffer, pbyData, uSize);

    XFileIndex* pIndex = new XFileIndex;
    pIndex->LoadFromMemory(pbyBuffer, (uint32_t)uSize);
    delete[] pbyBuffer;

    // A failed load keeps what it added; that must be usable too.
    XWalk Walk = {pIndex, 0};
    pIndex->m_RootFolder.Traverse(WalkCallback, &Walk, QZW(""));
    pIndex->m_RootFolder.Traverse(WalkCallback, &Walk, QZW("base\\"));
    (void)pIndex->m_RootFolder.GetFolder(QZW("a/b"));
    (void)pIndex->m_RootFolder.GetFileNode(QZW("a\\b"));
    delete pIndex;
    return 0;
}
