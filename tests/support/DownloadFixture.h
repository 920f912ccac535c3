// A micro client in a temporary folder, for tests of the worker's side: the
// settings aim at loopback servers for files and reports, the index holds
// the given files, the file manager and the error reporter are the real
// ones over the real cache package, and the clock is manual.
#ifndef DOWNLOADFIXTURE_H
#define DOWNLOADFIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IndexWriter.h"
#include "LoopbackFileServer.h"
#include "QZTypes.h"
#include "TestPlatform.h"
#include "TestText.h"

class XFileMgr;

// One file of the test client: its path (UTF-8), its content, and whether
// the file server has it.
struct XClientFile
{
    std::string strPath;
    std::string strContent;
    bool bServed = true;
};

class XDownloadTest : public ::testing::Test
{
public:
    // Widen() under the short name that these tests use.
    static XWString W(const std::string& strUtf8) { return Widen(strUtf8); }
    // The request target of a file on the file server.
    static std::string UrlOf(const std::string& strUtf8Path);

protected:
    void SetUp() override;
    void TearDown() override;

    // Index entries of the files (stamp 1000 + position, CRC of the content)
    // followed by the raw entries; the served files go to the file server.
    // Then the settings, the file manager and the reporter, all set up.
    void SetUpClient(const std::vector<XClientFile>& Files, const std::vector<XIndexEntry>& RawEntries = {});
    // An index entry whose file record holds nFileIndex as given (no block
    // of its own).
    static XIndexEntry RawEntry(const std::string& strPath, int32_t nFileIndex);
    // Entries that no lookup turns into a block: INVALID_FILE_INDEX, an
    // index outside the table, a path longer than 255 characters.
    static std::vector<XIndexEntry> UnstorableEntries(const std::string& strLongPath);
    // The index entry that SetUpClient makes for Files[i].
    static XIndexEntry EntryOf(const XClientFile& File, size_t uPosition);

    // One pass of the worker loop, without the rate window.
    void Pass();
    // Passes until the condition holds, at most nMaxPasses (2 ms apart on
    // the real network); true when it held.
    bool PassUntil(const std::function<bool()>& Condition, int nMaxPasses = 3000);
    // Drives only ProcessDownload until the condition holds.
    bool ProcessUntil(const std::function<bool()>& Condition, int nMaxPasses = 3000);

    // Requests of a target on the file server, once at least nAtLeast have
    // arrived or after 5 s.
    size_t WaitForRequests(const std::string& strTarget, size_t nAtLeast);

    // The package holds the file with the stamp of its index entry.
    bool IsStored(const std::string& strPath);
    // The content the package holds for the file; "" when none.
    std::string StoredContent(const std::string& strPath);
    // Writes a file into the package as a finished download would.
    void Store(const std::string& strPath, const std::string& strContent, uint32_t uStamp);
    uint32_t StampOf(const std::string& strPath);

    // Moves the manual clock.
    static void AdvanceSeconds(unsigned int uSeconds);

    std::unique_ptr<XTestTempDir> m_pFolder;
    std::unique_ptr<XTestCurrentDir> m_pCurrentDir;
    XLoopbackFileServer m_FileServer;
    XLoopbackFileServer m_ReportServer;
    std::vector<XClientFile> m_Files;
    std::vector<XIndexEntry> m_Entries;
};

#endif
