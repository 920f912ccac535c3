// Files by wide name, the exclusive lock file and the message box of the OS
// layer.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "TestPlatform.h"
#include "TestText.h"
#include "XOs.h"
#include "XOsFile.h"

namespace
{

// strPath in UTF-8.
int Exists(const std::string& strPath)
{
    // With an error_code the call reports failure instead of throwing, so a path that cannot be
    // checked counts as not there.
    std::error_code Error;
    return std::filesystem::exists(std::filesystem::u8path(strPath), Error) ? 1 : 0;
}

// Whether a child process would inherit the handle or descriptor.
bool IsInherited(intptr_t nHandle)
{
#if defined(_WIN32)
    DWORD uFlags = 0;
    // A failed query counts as inherited, so a bad handle fails the tests that expect false.
    return !GetHandleInformation((HANDLE)nHandle, &uFlags) || (uFlags & HANDLE_FLAG_INHERIT);
#else
    int nFlags = fcntl((int)nHandle, F_GETFD);
    // FD_CLOEXEC makes the system close the descriptor on exec. A failed fcntl gives -1, which has
    // every bit set and would look like the flag, so it is tested first.
    return nFlags == -1 || !(nFlags & FD_CLOEXEC);
#endif
}

// Checks the handle or descriptor beneath the stream. The stream keeps owning it, so nothing is
// closed here.
bool IsInherited(FILE* pFile)
{
#if defined(_WIN32)
    return IsInherited((intptr_t)_get_osfhandle(_fileno(pFile)));
#else
    return IsInherited((intptr_t)fileno(pFile));
#endif
}

// A fresh folder per test, removed with what is left in it.
class OsFileTest : public ::testing::Test
{
protected:
    // A failed ASSERT here makes gtest skip the test body. With an empty folder name Path("Lock")
    // would become "/Lock", outside the test's own folder.
    void SetUp() override
    {
        ASSERT_FALSE(m_Dir.Path().empty());
        m_strDir = m_Dir.Path();
    }

    // Path and WidePath spell the same file, so a test can act through the OS layer with one and
    // check the result through std::filesystem with the other.
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }
    XWString WidePath(const std::string& strName) const { return Widen(Path(strName)); }

    XTestTempDir m_Dir{"os_file_test"};
    std::string m_strDir;
};

// The child program of the lock tests, started with pipes on stdin and
// stdout.
class XLockHolder
{
public:
    // The mode goes to the child as its first argument: with "hold" the tests expect the answer
    // "held", with "try" they expect "refused" while this process has the lock.
    XLockHolder(const char* pszMode, const std::string& strPath)
        : m_Child(TestProgramPath("os_lock_holder"), {pszMode, strPath})
    {
    }

    // The child's first line, waiting at most 10 s for it.
    std::string Answer() { return m_Child.ReadLine(10000); }

    // Lets the child release the lock and end; its exit code.
    int Finish() { return m_Child.Finish(); }

private:
    XTestChild m_Child;
};

TEST_F(OsFileTest, LockFileIsExclusiveWithinTheProcessAndStaysOnDisk)
{
    XWString strLock = WidePath("Lock");
    ASSERT_FALSE(Exists(Path("Lock")));

    XOS_HANDLE hFirst = XOsOpenLockFile(strLock.c_str());
    ASSERT_NE(hFirst, XOS_INVALID_HANDLE);
    EXPECT_TRUE(Exists(Path("Lock"))) << "created when missing";

    // Cleared first, so that the sharing violation read below must come from the refused open and
    // not from an earlier call.
    XOsSetLastError(0);
    EXPECT_EQ(XOsOpenLockFile(strLock.c_str()), XOS_INVALID_HANDLE) << "a second open of this process";
    EXPECT_EQ(XOsGetLastError(), XOS_ERROR_SHARING_VIOLATION);

    EXPECT_EQ(XOsCloseHandle(hFirst), 1);
    EXPECT_TRUE(Exists(Path("Lock"))) << "released, not deleted";

    // The lock file still exists at this point, so this also shows that a file left behind does
    // not count as a held lock.
    XOS_HANDLE hAgain = XOsOpenLockFile(strLock.c_str());
    ASSERT_NE(hAgain, XOS_INVALID_HANDLE) << "free again after close";
    EXPECT_EQ(XOsCloseHandle(hAgain), 1);
}

// An inherited handle would refer to the same open file in the child and could keep the lock alive
// after this process has closed its own.
TEST_F(OsFileTest, LockFileNotInheritedByChildProcesses)
{
    XOS_HANDLE hLock = XOsOpenLockFile(WidePath("Lock").c_str());
    ASSERT_NE(hLock, XOS_INVALID_HANDLE);
    EXPECT_FALSE(IsInherited((intptr_t)hLock));
    XOsCloseHandle(hLock);
}

TEST_F(OsFileTest, LockFileHeldByAnotherProcessIsRefusedUntilItEnds)
{
    XWString strLock = WidePath("Lock");
    {
        XLockHolder Holder("hold", Path("Lock"));
        // Waiting for the answer puts the two processes in order: only after "held" is it certain
        // that the child has the lock before this process tries.
        ASSERT_EQ(Holder.Answer(), "held");

        EXPECT_EQ(XOsOpenLockFile(strLock.c_str()), XOS_INVALID_HANDLE);
        EXPECT_EQ(XOsGetLastError(), XOS_ERROR_SHARING_VIOLATION);

        // Must come before the open below the block: the child lets go of the lock only when told
        // to finish or when it ends.
        EXPECT_EQ(Holder.Finish(), 0);
    }

    XOS_HANDLE hLock = XOsOpenLockFile(strLock.c_str());
    ASSERT_NE(hLock, XOS_INVALID_HANDLE) << "free once the other process released it";

    // The roles are now swapped. hLock has to stay open until the child has answered, or the child
    // would get the lock.
    XLockHolder Other("try", Path("Lock"));
    EXPECT_EQ(Other.Answer(), "refused") << "and ours refuses the other process";
    Other.Finish();

    XOsCloseHandle(hLock);
    EXPECT_TRUE(Exists(Path("Lock")));
}

// POSIX file systems take UTF-8 bytes; Windows takes the UTF-16 name as it
// is, which the UTF-8 spelling names too.
// The lock slots of an open file, as a writer and its readers share a data
// file: shared beside shared, never beside one held alone, between handles
// of one process too; each slot on its own, none touching the file's lock.
TEST_F(OsFileTest, LockSlotsAreSharedOrHeldAloneEachOnItsOwn)
{
    XWString strPath = WidePath("data.dat");
    XOS_FILE hWriter = XOsFileOpen(strPath.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE);
    ASSERT_NE(hWriter, XOS_INVALID_FILE);
    // Two readers and the writer each open the file themselves, so locks are tested between
    // separate handles of one process.
    XOS_FILE hFirst = XOsFileOpen(strPath.c_str(), XOS_FILE_READ);
    XOS_FILE hSecond = XOsFileOpen(strPath.c_str(), XOS_FILE_READ);
    ASSERT_NE(hFirst, XOS_INVALID_FILE);
    ASSERT_NE(hSecond, XOS_INVALID_FILE);

    // The second argument is the slot, the third asks for it shared (1) or alone (0). Both readers
    // now share slot 1.
    EXPECT_TRUE(XOsFileTryLockSlot(hFirst, 1, 1));
    EXPECT_TRUE(XOsFileTryLockSlot(hSecond, 1, 1));
    // A successful call need not reset errno, so it is cleared to prove that EBUSY comes from the
    // next call.
    errno = 0;
    EXPECT_FALSE(XOsFileTryLockSlot(hWriter, 1, 0));
    EXPECT_EQ(errno, EBUSY);
    // The writer takes slot 0 alone while the readers still share slot 1, and then the file's own
    // lock on top: three locks on one file that do not meet.
    EXPECT_TRUE(XOsFileTryLockSlot(hWriter, 0, 0)) << "another slot";
    EXPECT_TRUE(XOsFileTryLock(hWriter)) << "the file's own lock";
    errno = 0;
    // The reverse conflict: slot 0 is held alone by the writer, so even a shared request is
    // refused.
    EXPECT_FALSE(XOsFileTryLockSlot(hFirst, 0, 1));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(XOsFileUnlockSlot(hFirst, 1));
    EXPECT_FALSE(XOsFileTryLockSlot(hWriter, 1, 0)) << "one reader still holds it";
    EXPECT_TRUE(XOsFileUnlockSlot(hSecond, 1));
    // Both readers have left slot 1, so the writer gets it alone, and the next line shows that a
    // reader is now kept out.
    ASSERT_TRUE(XOsFileTryLockSlot(hWriter, 1, 0));
    EXPECT_FALSE(XOsFileTryLockSlot(hFirst, 1, 1));
    EXPECT_TRUE(XOsFileUnlockSlot(hWriter, 1));
    EXPECT_TRUE(XOsFileUnlockSlot(hWriter, 0));
    // The writer has given back both slots. hFirst takes them again so that its close has
    // something to release.
    EXPECT_TRUE(XOsFileTryLockSlot(hFirst, 0, 1));
    EXPECT_TRUE(XOsFileTryLockSlot(hFirst, 1, 1));
    // Closing a handle releases its slots.
    EXPECT_TRUE(XOsFileClose(hFirst));
    // Asking for each slot alone is the strict check, since any share left behind by hFirst would
    // refuse it. hSecond is still open but gave up its share of slot 1 earlier.
    EXPECT_TRUE(XOsFileTryLockSlot(hWriter, 0, 0));
    EXPECT_TRUE(XOsFileTryLockSlot(hWriter, 1, 0));
    EXPECT_TRUE(XOsFileClose(hSecond));
    EXPECT_TRUE(XOsFileClose(hWriter));
}

TEST_F(OsFileTest, WideNamesReachTheFileSystemAsUtf8)
{
    struct XNameCase
    {
        XWString strWideName;
        std::string strUtf8Name;
    };
    // Each pair gives the wide name and the bytes expected on disk. For example U+00E9 is 11101001
    // in binary, split into 00011 and 101001, which gives C3 A9. The lone high surrogate has no
    // UTF-8 form and becomes U+FFFD, EF BF BD.
    const XNameCase Cases[] = {
        {QZW("锁"), "\xE9\x94\x81"},
        {QZW("caf\u00E9.txt"), "caf\xC3\xA9.txt"},
        {QZW("\U0001F600"), "\xF0\x9F\x98\x80"},                    // a surrogate pair
#if !defined(_WIN32)
        // Only the POSIX layer maps names to bytes; on Windows a lone
        // surrogate goes to the system unchanged.
        {XWString(QZW("raw")) + (QZWCHAR)0xDCFF, "raw\xFF"},        // a stray byte kept as U+DCFF
        {XWString(QZW("lone")) + (QZWCHAR)0xD800, "lone\xEF\xBF\xBD"},  // a lone high surrogate
#endif
    };

    for (const XNameCase& Case : Cases)
    {
        // Only the folder goes through Widen. The name is appended unit by unit as the table gives
        // it, so that the OS layer does the conversion under test.
        XWString strWidePath = Widen(m_strDir + "/") + Case.strWideName;
        std::string strPath = Path(Case.strUtf8Name);

        FILE* pFile = XOsOpenFile(strWidePath.c_str(), "wb");
        ASSERT_NE(pFile, nullptr) << Case.strUtf8Name;
        fputs("x", pFile);
        fclose(pFile);

        // Looks the file up by its UTF-8 name without the OS layer. The layer's own lookup below
        // would also succeed with a wrong mapping, as long as it was wrong in the same way each
        // time.
        EXPECT_TRUE(Exists(strPath)) << Case.strUtf8Name;
        EXPECT_EQ(XOsPathFileExists(strWidePath.c_str()), 1) << Case.strUtf8Name;
        EXPECT_EQ(XOsDeleteFile(strWidePath.c_str()), 1) << Case.strUtf8Name;
        EXPECT_FALSE(Exists(strPath)) << Case.strUtf8Name;
    }
}

TEST_F(OsFileTest, FolderListingNamesEveryEntryOfThePathsFolder)
{
    const XWString strWide = QZW("\u5FAE\u7AEF.dat");
    for (const XWString& strName : {XWString(QZW("a.txt")), XWString(QZW("b")), strWide})
    {
        XOS_FILE hFile = XOsFileOpen((Widen(m_strDir + "/") + strName).c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE);
        ASSERT_NE(hFile, XOS_INVALID_FILE);
        XOsFileClose(hFile);
    }
    // A folder among the files shows that the listing does not leave folders out.
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(Path("sub"))));
    std::vector<XWString> Names;
    // The folder of a path, whether or not the path itself exists.
    ASSERT_TRUE(XOsFileListFolderOf(WidePath("not-there").c_str(),
                                    [](const QZWCHAR* pszName, void* pvContext) {
                                        ((std::vector<XWString>*)pvContext)->push_back(pszName);
                                    },
                                    &Names));
    // A file system may list its entries in any order, so both lists are sorted before they are
    // compared. Equality also rules out "." and "..".
    std::sort(Names.begin(), Names.end());
    std::vector<XWString> Expected = {QZW("a.txt"), QZW("b"), QZW("sub"), strWide};
    std::sort(Expected.begin(), Expected.end());
    EXPECT_EQ(Names, Expected);

    errno = 0;
    // Here the folder itself is missing, which is an error. Above, only the last part of the path
    // was, which is not.
    EXPECT_FALSE(XOsFileListFolderOf(WidePath("missing/x").c_str(), [](const QZWCHAR*, void*) {}, nullptr));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFileTest, FreeSpaceOfTheDiskOfAPath)
{
    uint64_t uFree = 0;
    // package.idx is never created: the file may be missing as long as its folder exists.
    ASSERT_TRUE(XOsFileGetFreeSpace(WidePath("package.idx").c_str(), &uFree));
    EXPECT_GT(uFree, 0u);
    // Compares with available, the space an ordinary process may use, rather than free, which can
    // include reserved blocks. The check below subtracts the smaller from the larger because an
    // unsigned difference would wrap, and allows just under 256 MiB between the two readings.
    uint64_t uSystem = (uint64_t)std::filesystem::space(std::filesystem::u8path(m_strDir)).available;
    // Both read the same disk; other writers may move it a little.
    EXPECT_LT(uFree > uSystem ? uFree - uSystem : uSystem - uFree, (uint64_t)256 << 20);
    errno = 0;
    EXPECT_FALSE(XOsFileGetFreeSpace(WidePath("missing/x").c_str(), &uFree));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFileTest, PathFileExistsAndDeleteFile)
{
    ASSERT_TRUE(std::filesystem::create_directory(Path("folder")));
    FILE* pFile = fopen(Path("file").c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    fclose(pFile);

    EXPECT_EQ(XOsPathFileExists(WidePath("file").c_str()), 1);
    EXPECT_EQ(XOsPathFileExists(WidePath("folder").c_str()), 1) << "folders count, as on Windows";
    EXPECT_EQ(XOsPathFileExists(WidePath("missing").c_str()), 0);
    // An empty name must not be taken for the current folder, which would exist.
    EXPECT_EQ(XOsPathFileExists(QZW("")), 0);

    EXPECT_EQ(XOsDeleteFile(WidePath("folder").c_str()), 0) << "only files are deleted";
    EXPECT_TRUE(Exists(Path("folder")));

    // Cleared so that the 2 below is set by this delete. The number is expected on every platform,
    // not on Windows alone.
    XOsSetLastError(0);
    EXPECT_EQ(XOsDeleteFile(WidePath("missing").c_str()), 0);
    EXPECT_EQ(XOsGetLastError(), 2u) << "ERROR_FILE_NOT_FOUND";

    EXPECT_EQ(XOsDeleteFile(WidePath("file").c_str()), 1);
    EXPECT_FALSE(Exists(Path("file")));
}

TEST_F(OsFileTest, OpenFileReadsBackAndFailsForMissing)
{
    XWString strName = WidePath("data.bin");
    FILE* pFile = XOsOpenFile(strName.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    // Four bytes with the newline. Binary mode keeps it one byte on Windows too, which the count
    // read back relies on.
    EXPECT_EQ(fwrite("abc\n", 1, 4, pFile), 4u);
    EXPECT_FALSE(IsInherited(pFile)) << "not inherited by child processes";
    fclose(pFile);

    pFile = XOsOpenFile(strName.c_str(), "rb");
    ASSERT_NE(pFile, nullptr);
    // Zeros behind the four bytes read end the string for EXPECT_STREQ. Asking for eight and
    // getting four shows that the file holds no more.
    char szData[8] = {0};
    EXPECT_EQ(fread(szData, 1, sizeof(szData), pFile), 4u);
    EXPECT_STREQ(szData, "abc\n");
    fclose(pFile);

    XOsSetLastError(0);
    EXPECT_EQ(XOsOpenFile(WidePath("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(XOsGetLastError(), 2u);
}

// An exclusive create makes a new file or fails with EEXIST, leaving the
// file that is there as it was.
TEST_F(OsFileTest, ExclusiveCreateNeverOpensAnExistingFile)
{
    const XWString strPath = WidePath("new.tmp");
    const unsigned int uExclusive = XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_EXCLUSIVE;
    XOS_FILE hFile = XOsFileOpen(strPath.c_str(), uExclusive);
    ASSERT_NE(hFile, XOS_INVALID_FILE);
    XOsFileChunk Chunk = {"kept", 4};
    EXPECT_TRUE(XOsFileWriteAt(hFile, &Chunk, 1, 0));
    EXPECT_TRUE(XOsFileClose(hFile));

    // With XOS_FILE_TRUNCATE added, an open that ignored the exclusive flag would empty the file,
    // and the read at the end would no longer find "kept".
    for (unsigned int uFlags : {uExclusive, uExclusive | XOS_FILE_TRUNCATE})
    {
        errno = 0;
        EXPECT_EQ(XOsFileOpen(strPath.c_str(), uFlags), XOS_INVALID_FILE) << uFlags;
        EXPECT_EQ(errno, EEXIST) << uFlags;
    }
    // Without XOS_FILE_CREATE the flag asks for nothing.
    hFile = XOsFileOpen(strPath.c_str(), XOS_FILE_READ | XOS_FILE_EXCLUSIVE);
    ASSERT_NE(hFile, XOS_INVALID_FILE);
    char szData[8] = {0};
    size_t uRead = 0;
    // Asks for eight bytes where four exist: a read that meets the end of the file succeeds, and
    // uRead tells how much arrived.
    EXPECT_TRUE(XOsFileReadAt(hFile, szData, sizeof(szData), 0, &uRead));
    EXPECT_EQ(std::string(szData, uRead), "kept");
    EXPECT_TRUE(XOsFileClose(hFile));
}

// The log file of the stand-in is named by the environment.
TEST_F(OsFileTest, OpenFileNamedByEnvOpensWhatTheVariableNames)
{
    const char* pszVariable = "QZ_OS_FILE_TEST_PATH";
    // The variable may come in from the environment that started the tests, so it is removed
    // before the unset case.
    TestUnsetEnv(pszVariable);
    EXPECT_EQ(XOsOpenFileNamedByEnv(pszVariable, "a"), nullptr) << "unset";
    TestSetEnv(pszVariable, "");
    EXPECT_EQ(XOsOpenFileNamedByEnv(pszVariable, "a"), nullptr) << "empty";
    EXPECT_EQ(XOsOpenFileNamedByEnv(nullptr, "a"), nullptr);

    // "ab" appends to what is there, twice over.
    std::string strPath = Path("named.log");
    TestSetEnv(pszVariable, strPath.c_str());
    // Each round opens and closes the file anew, so the second line survives beside the first only
    // if the mode really appends: 4 + 4 = 8 bytes.
    for (const char* pszLine : {"one\n", "two\n"})
    {
        FILE* pFile = XOsOpenFileNamedByEnv(pszVariable, "ab");
        ASSERT_NE(pFile, nullptr);
        EXPECT_FALSE(IsInherited(pFile)) << "not inherited by child processes";
        fputs(pszLine, pFile);
        fclose(pFile);
    }
    FILE* pFile = XOsOpenFile(WidePath("named.log").c_str(), "rb");
    ASSERT_NE(pFile, nullptr);
    char szData[16] = {0};
    EXPECT_EQ(fread(szData, 1, sizeof(szData) - 1, pFile), 8u);
    EXPECT_STREQ(szData, "one\ntwo\n");
    fclose(pFile);

    // A folder that does not exist: the open fails.
    TestSetEnv(pszVariable, Path("missing/named.log").c_str());
    EXPECT_EQ(XOsOpenFileNamedByEnv(pszVariable, "a"), nullptr);
    // The environment belongs to the whole process, so the variable would otherwise reach the
    // tests that run later.
    TestUnsetEnv(pszVariable);
}

TEST_F(OsFileTest, StreamSizeIs64BitsWideAndKeepsThePosition)
{
    // A sparse file past 4 GiB: a 32-bit position would wrap.
    const uint64_t uBig = (UINT64_C(5) << 30) + 123;
    XWString strName = WidePath("big.bin");
    XOS_FILE hFile = XOsFileOpen(strName.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE);
    ASSERT_NE(hFile, XOS_INVALID_FILE);
    // Not every file system can hold this size. The result is kept so that the file is closed
    // before the test is skipped.
    bool bGrown = XOsFileTruncate(hFile, uBig) != 0;
    XOsFileClose(hFile);
    if (!bGrown)
        GTEST_SKIP() << "the temporary folder holds no file of 5 GiB";

    FILE* pFile = XOsOpenFile(strName.c_str(), "rb");
    ASSERT_NE(pFile, nullptr);
    char szByte[4];
    // Moves the position off zero, so that a size call that seeks and does not return to where it
    // was shows in ftell.
    ASSERT_EQ(fread(szByte, 1, 3, pFile), 3u);
    uint64_t uSize = 0;
    // Cut to 32 bits the size would read as 1 GiB + 123, so equality with uBig proves the full
    // width.
    EXPECT_TRUE(XOsGetStreamSize(pFile, &uSize));
    EXPECT_EQ(uSize, uBig);
    EXPECT_EQ(ftell(pFile), 3) << "the position stays";
    ASSERT_EQ(fread(szByte, 1, 1, pFile), 1u) << "and reading goes on from it";
    fclose(pFile);
    XOsFileRemove(strName.c_str());

    errno = 0;
    EXPECT_FALSE(XOsGetStreamSize(nullptr, &uSize));
    EXPECT_EQ(errno, EINVAL);
}

// Discarded bytes read as zeros and the size stays, so that the records
// behind them are where they were; where the file system cannot, the call
// says so and changes nothing.
TEST_F(OsFileTest, DiscardZeroesARangeAndKeepsTheSize)
{
    // 197385 bytes: three whole blocks of 64 KiB and a tail of 777, so that ranges can start, end
    // and run out inside a block.
    const size_t SIZE = 3 * 65536 + 777;
    struct XCase
    {
        const char* pszName;
        uint64_t uOffset;
        uint64_t uSize;
    };
    // The second range covers 4000 up to 135075: it starts inside the first block, takes all of
    // the second and ends 4003 bytes into the third. The fourth would end at 1114112, far behind
    // the file, and must zero the rest without making the file grow.
    const XCase Cases[] = {
        {"whole blocks", 65536, 65536},
        {"parts of blocks at both ends", 4000, 2 * 65536 + 3},
        {"up to the end", 100, SIZE - 100},
        {"past the end", 65536, 16 * 65536},
        {"nothing", 500, 0},
    };
    std::vector<unsigned char> Data(SIZE);
    // The i >> 8 term keeps the pattern from repeating every 256 bytes: offset 0 holds 1, offset
    // 256 holds 2. Data that moved by such a step would be noticed.
    for (size_t i = 0; i < SIZE; ++i)
        Data[i] = (unsigned char)(i * 7 + 1 + (i >> 8));
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        XWString strName = WidePath("discard.bin");
        XOS_FILE hFile = XOsFileOpen(strName.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE);
        ASSERT_NE(hFile, XOS_INVALID_FILE);
        ASSERT_TRUE(XOsFileTruncate(hFile, 0));
        XOsFileChunk Chunk;
        Chunk.pvData = Data.data();
        Chunk.uSize = Data.size();
        ASSERT_TRUE(XOsFileWriteAt(hFile, &Chunk, 1, 0));
        // Starts as a copy of what was written and is changed only if the discard succeeds, so
        // after a refusal the final comparison demands an untouched file.
        std::vector<unsigned char> Expected = Data;
        errno = 0;
        if (XOsFileDiscard(hFile, Case.uOffset, Case.uSize))
        {
            // Bounded by the file's size as well, because the range of a case may reach past the
            // end.
            for (uint64_t i = Case.uOffset; i < Case.uOffset + Case.uSize && i < SIZE; ++i)
                Expected[(size_t)i] = 0;
        }
        else
        {
            EXPECT_NE(Case.uSize, 0u) << "discarding nothing always succeeds";
            EXPECT_EQ(errno, EOPNOTSUPP);
        }
        uint64_t uSize = 0;
        EXPECT_TRUE(XOsFileGetSize(hFile, &uSize));
        EXPECT_EQ(uSize, SIZE);
        // Ten bytes more than the file should hold, so that growth would show in uRead. Cutting
        // the buffer to uRead makes a short read fail the comparison too.
        std::vector<unsigned char> Read(SIZE + 10);
        size_t uRead = 0;
        EXPECT_TRUE(XOsFileReadAt(hFile, Read.data(), Read.size(), 0, &uRead));
        Read.resize(uRead);
        EXPECT_TRUE(Read == Expected);
        XOsFileClose(hFile);
        XOsFileRemove(strName.c_str());
    }
}

TEST(OsLastErrorTest, IsPerThread)
{
    XOsSetLastError(1234);
    // Starts at neither 0 nor 1234, so the 0 expected later can only have been stored by the
    // thread.
    unsigned int uOther = 99;
    std::thread Other([&uOther] {
        uOther = XOsGetLastError();
        XOsSetLastError(5678);
    });
    // The join makes uOther ready to read and the thread's 5678 already set. One value shared by
    // all threads would now show up below in place of 1234.
    Other.join();
    EXPECT_EQ(uOther, 0u) << "a new thread starts clean";
    EXPECT_EQ(XOsGetLastError(), 1234u);
}

struct XCapturedBox
{
    // Holds copies, so the texts can be checked after the call that passed the pointers has
    // returned.
    std::vector<XWString> Texts;
    std::vector<XWString> Captions;
};

// pvContext is the pointer registered with the hook, here the XCapturedBox of the test.
void CaptureBox(void* pvContext, const QZWCHAR* pszText, const QZWCHAR* pszCaption)
{
    XCapturedBox* pBox = static_cast<XCapturedBox*>(pvContext);
    pBox->Texts.push_back(pszText);
    pBox->Captions.push_back(pszCaption);
}

TEST(OsMessageBoxTest, HookCapturesTextAndCaption)
{
    XCapturedBox Box;
    XOsSetMessageBoxHook(CaptureBox, &Box);
    XOsMessageBox(QZW("为了保证你的游戏流畅"), QZW("错误"));
    // Box lives on this test's stack, so the hook has to go before the test ends, or a later
    // message would write to a dead object.
    XOsSetMessageBoxHook(nullptr, nullptr);

    ASSERT_EQ(Box.Texts.size(), 1u);
    EXPECT_TRUE(Box.Texts[0] == QZW("为了保证你的游戏流畅"));
    EXPECT_TRUE(Box.Captions[0] == QZW("错误"));
}

// On Windows a real message box is shown unless QZ_MESSAGEBOX=stderr asks
// for the console; a test cannot close a real one.
TEST(OsMessageBoxTest, WithoutHookWritesUtf8ToStderr)
{
#if defined(_WIN32)
    TestSetEnv("QZ_MESSAGEBOX", "stderr");
#endif
    ::testing::internal::CaptureStderr();
    XOsMessageBox(QZW("磁盘 full"), QZW("错误"));
    std::string strOutput = ::testing::internal::GetCapturedStderr();
    // Searches for the bytes instead of comparing the whole output, so the layout around caption
    // and text stays open.
    EXPECT_NE(strOutput.find("\xE9\x94\x99\xE8\xAF\xAF"), std::string::npos) << strOutput;  // 错误
    EXPECT_NE(strOutput.find("\xE7\xA3\x81\xE7\x9B\x98 full"), std::string::npos) << strOutput;
}

}  // namespace
