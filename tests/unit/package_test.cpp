// The cache package of our platform library: exact round trips, crash
// safety, bounded growth, stable indices, name matching, reads at the end,
// fault injection, read-only views and files written in pieces.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "IQZPackageSave.h"
#include "QZPackageExt.h"
#include "QZPlatform.h"
#include "TestPlatform.h"
#include "XOsFile.h"
#include "LogCapture.h"
#include "PackageCommon.h"


namespace fs = std::filesystem;

namespace
{

// The shared temporary folder, with the listings the package tests compare.
class XTempDir
{
public:
    // m_Dir is declared before m_Path and therefore built first, so its path can be taken here.
    // With the two declarations swapped, m_Path would read a folder object that does not exist
    // yet.
    XTempDir() : m_Path(m_Dir.Path()) {}
    std::string File(const std::string& strName) const { return (m_Path / strName).string(); }
    const fs::path& Path() const { return m_Path; }

    // Names and total size of the files in the folder.
    std::vector<std::string> Names() const
    {
        // directory_iterator promises no order, so the names are sorted; two listings can then be
        // compared with ==.
        std::vector<std::string> Names;
        for (const auto& Entry : fs::directory_iterator(m_Path))
            Names.push_back(Entry.path().filename().string());
        std::sort(Names.begin(), Names.end());
        return Names;
    }
    // Manifest, lock and data file together: the sum that the tests of bounded disk use hold
    // against their limit.
    uint64_t TotalSize() const
    {
        uint64_t uTotal = 0;
        for (const auto& Entry : fs::directory_iterator(m_Path))
            uTotal += Entry.file_size();
        return uTotal;
    }

private:
    XTestTempDir m_Dir{"qzpack"};
    fs::path m_Path;
};

// Releases its package at the end of the scope.
class XPackage
{
public:
    // Takes over the caller's reference without raising the count. Null is allowed and stands for
    // a package that did not open, which operator bool reports.
    explicit XPackage(IFilePackage* piPackage = nullptr) : m_piPackage(piPackage) {}
    ~XPackage() { Reset(); }
    // Releases the old package and then takes over the new one. In Reset(OpenWriter(path)) the
    // argument is evaluated first, while the old package still holds its lock; to reopen the same
    // path, the tests therefore call Reset() by itself before.
    void Reset(IFilePackage* piPackage = nullptr)
    {
        if (m_piPackage)
            m_piPackage->Release();
        m_piPackage = piPackage;
    }
    // Does not check for null, so a test has to assert that the package opened before it calls
    // through this.
    IFilePackage* operator->() const { return m_piPackage; }
    IFilePackage* Get() const { return m_piPackage; }
    explicit operator bool() const { return m_piPackage != nullptr; }

private:
    // Private and without a body: a copy would release the same reference a second time.
    XPackage(const XPackage&);
    XPackage& operator=(const XPackage&);
    IFilePackage* m_piPackage;
};

// Opens a package for writing and creates it when nothing is there. On failure it gives null, with
// errno as OpenPackage left it, and the half-used object is released.
IFilePackage* OpenWriter(const std::string& strPath)
{
    IFilePackage* piPackage = CreateFilePackInterface();
    if (piPackage && !piPackage->OpenPackage(Widen(strPath).c_str()))
    {
        // Release may change errno, so the reason of the failed open is kept across the call.
        int nErrno = errno;
        piPackage->Release();
        errno = nErrno;
        return nullptr;
    }
    return piPackage;
}

// Closes the writer and opens the package again, as the next run does.
void ReopenWriter(XPackage* pPackage, const std::string& strPath)
{
    pPackage->Reset();
    pPackage->Reset(OpenWriter(strPath));
    ASSERT_TRUE(*pPackage) << "errno " << errno;
}

// Opens a view of the last saved state, which also works beside a running writer. Null and errno
// on failure.
IFilePackage* OpenReader(const std::string& strPath)
{
    return QZ_OpenPackageReadOnly(Widen(strPath).c_str());
}

std::vector<unsigned char> Bytes(const std::string& str)
{
    return std::vector<unsigned char>(str.begin(), str.end());
}

// Content that depends on the seed and the position, for telling streams apart. Without the i >> 9
// term the bytes would repeat every 256, and a piece written at a wrong place could go unnoticed.
std::vector<unsigned char> Pattern(size_t uSize, unsigned int uSeed)
{
    std::vector<unsigned char> Data(uSize);
    for (size_t i = 0; i < uSize; ++i)
        Data[i] = (unsigned char)((i * 131 + uSeed * 17 + (i >> 9)) ^ uSeed);
    return Data;
}

int Write(IFilePackage* piPackage, const XWString& strName, uint64_t uStamp, const std::vector<unsigned char>& Data)
{
    return piPackage->WriteFileData(strName.c_str(), uStamp, Data.data(), (unsigned int)Data.size());
}

struct XStoredFile
{
    uint64_t uStamp;
    std::vector<unsigned char> Data;
    // The stamp counts as much as the bytes, so the right content under a wrong stamp is a
    // difference too.
    bool operator==(const XStoredFile& Other) const { return uStamp == Other.uStamp && Data == Other.Data; }
};

// Keyed by name, so two snapshots are equal whatever indices and order the files have in their
// packages.
typedef std::map<XWString, XStoredFile> XSnapshot;

// The length comes first because it gives the size of the buffer. An index without a file gives an
// empty vector, just as an empty file does, so this call alone cannot tell them apart.
std::vector<unsigned char> ReadAll(IFilePackage* piPackage, int nIndex)
{
    unsigned int uLength = 0;
    std::vector<unsigned char> Data;
    if (!piPackage->GetFileLength(&uLength, nIndex))
        return Data;
    Data.resize(uLength);
    // The whole file must come in one read. After a short read the vector is cut to what arrived,
    // so that the zeros from resize do not pass for content.
    unsigned int uRead = piPackage->ReadFileData(Data.data(), uLength, nIndex, 0);
    EXPECT_EQ(uRead, uLength);
    Data.resize(uRead);
    return Data;
}

// The arguments of one callback of EnumFiles, kept as copies; a null own name becomes an empty
// string.
struct XListed
{
    XWString strName;
    XWString strOwnName;
    int nIndex;
};

// The lambda captures nothing, so it can turn into the plain callback pointer; the vector reaches
// it through pvContext instead. It returns 1 to go on, as 0 would end the listing early.
std::vector<XListed> List(IFilePackage* piPackage)
{
    std::vector<XListed> Listed;
    EXPECT_TRUE(piPackage->EnumFiles(
        [](const QZWCHAR* pszName, const QZWCHAR* pszOwnName, int nIndex, void* pvContext) {
            ((std::vector<XListed>*)pvContext)
                ->push_back({XWString(pszName), pszOwnName ? XWString(pszOwnName) : XWString(), nIndex});
            return 1;
        },
        &Listed, 0));
    return Listed;
}

// Reads a whole package through its public calls. On the way it checks that FindFile gives each
// listed name the index it was listed with, so each comparison of snapshots tests the lookup as
// well.
XSnapshot Snapshot(IFilePackage* piPackage)
{
    XSnapshot Files;
    for (const XListed& Item : List(piPackage))
    {
        EXPECT_EQ(piPackage->FindFile(Item.strName.c_str()), Item.nIndex);
        Files[Item.strName] = {piPackage->GetFileStamp(Item.nIndex), ReadAll(piPackage, Item.nIndex)};
    }
    return Files;
}

// Names and versions without the contents, short enough for a failure message.
std::string Describe(const XSnapshot& Files)
{
    std::string strText;
    for (const auto& Item : Files)
        strText += Narrow(Item.first) + "@" + std::to_string(PkVersionOf(Item.second.uStamp)) + " ";
    return strText;
}

// A file of ours at a version, as the worker writes it.
XStoredFile Version(int nId, uint64_t uVersion)
{
    XStoredFile File;
    // Stamp and content both follow from the id and the version, so a test can work out what a
    // file must hold without having kept the bytes.
    File.uStamp = PkStamp(uVersion);
    PkContent(nId, uVersion, &File.Data);
    return File;
}

// A running worker with its standard output on a pipe.
class XWorker
{
public:
    // Starts the child at once; Started() tells whether that worked. strExtraEnv is one more
    // change to the child's environment, or empty for none.
    XWorker(const std::vector<std::string>& Args, const std::string& strExtraEnv = "")
        : m_Child(TestProgramPath("package_worker"), Args, WorkerEnvironment(strExtraEnv))
    {
    }
    // A failed ASSERT leaves a test early; without the kill here, the child could go on writing
    // into a folder that is about to be removed.
    ~XWorker()
    {
        if (m_Child.Started())
            m_Child.Kill();
    }
    bool Started() const { return m_Child.Started(); }

    // The next line of its output without the line end; false at its end.
    bool ReadLine(std::string* pstrLine)
    {
        // Lines are handed out from m_strPending, which may still hold text that ReadyLines took
        // in. When it has no whole line, one more is read from the child. That one comes without
        // its line end, so the end is put back for the next turn of the loop to find.
        for (;;)
        {
            size_t uEnd = m_strPending.find('\n');
            if (uEnd != std::string::npos)
            {
                *pstrLine = m_strPending.substr(0, uEnd);
                m_strPending.erase(0, uEnd + 1);
                return true;
            }
            std::string strMore;
            bool bWhole = m_Child.ReadLine(&strMore, 120000);
            m_strPending += strMore;
            // The output has ended. What is left without a line end goes to the caller together
            // with false, so a loop on the return value, such as the one in RunWorker, leaves it
            // out.
            if (!bWhole)
            {
                *pstrLine = m_strPending;
                m_strPending.clear();
                return false;
            }
            m_strPending += '\n';
        }
    }
    // Lines that have arrived so far, without waiting for more.
    std::vector<std::string> ReadyLines(bool* pbEnded)
    {
        std::vector<std::string> Lines;
        m_strPending += m_Child.ReadAvailable(pbEnded);
        size_t uEnd;
        // Takes whole lines out of the buffer. The beginning of a line whose rest has not arrived
        // stays in m_strPending for the next call, so a message is not read by halves.
        while ((uEnd = m_strPending.find('\n')) != std::string::npos)
        {
            std::string strLine = m_strPending.substr(0, uEnd);
            // A program on Windows that writes text ends its lines with a carriage return too,
            // which the comparisons do not expect.
            if (!strLine.empty() && strLine.back() == '\r')
                strLine.pop_back();
            Lines.push_back(strLine);
            m_strPending.erase(0, uEnd + 1);
        }
        return Lines;
    }
    void Kill() { m_Child.Kill(); }
    // The exit code; -1 when a kill or a signal ended it.
    int Wait() { return m_Child.Finish(); }

private:
    // Our environment without a fault of this process's, plus the extra.
    static std::vector<std::string> WorkerEnvironment(const std::string& strExtraEnv)
    {
        // The name without a value takes the variable out of the child's environment. An extra
        // such as QZ_PACKAGE_FAULT=save:5:after=1 comes behind it and sets it anew.
        std::vector<std::string> Changes = {"QZ_PACKAGE_FAULT"};
        if (!strExtraEnv.empty())
            Changes.push_back(strExtraEnv);
        return Changes;
    }

    XTestChild m_Child;
    std::string m_strPending;
};

// Runs a worker to its end and gives its exit code, or -1 when it did not start or was killed. The
// output is read to the end before the wait, as a child could otherwise block on a full pipe while
// this process waits for it.
int RunWorker(const std::vector<std::string>& Args, std::string* pstrOutput = nullptr,
              const std::string& strExtraEnv = "")
{
    XWorker Worker(Args, strExtraEnv);
    std::string strLine;
    if (!Worker.Started())
        return -1;
    while (Worker.ReadLine(&strLine))
        if (pstrOutput)
            *pstrOutput += strLine + "\n";
    return Worker.Wait();
}

// Every fault is cleared again when a test ends.
class PackageTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, 0, 0);
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_REMOVE, 0, 0);
        QZ_SetPackageFault(QZ_PACKAGE_FAULT_OPEN, 0, 0);
    }
    XTempDir m_Dir;
};

TEST_F(PackageTest, OpenCreatesAnEmptyPackageAtThePath)
{
    std::string strPath = m_Dir.File("package.idx");
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    // The manifest is there as soon as the package is open, before the first save.
    EXPECT_TRUE(fs::is_regular_file(strPath));
    EXPECT_TRUE(List(Package.Get()).empty());
    EXPECT_EQ(Package->FindFile(QZW("a")), -1);
    // A second open of the same object is refused.
    EXPECT_FALSE(Package->OpenPackage(Widen(strPath).c_str()));
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(PackageTest, OpenFailsInAMissingFolderAndCreatesNothing)
{
    XPackage Package(CreateFilePackInterface());
    ASSERT_TRUE(Package);
    // Cleared first, so that a code left by an earlier call cannot pass for the one expected here.
    errno = 0;
    EXPECT_FALSE(Package->OpenPackage(Widen(m_Dir.File("missing/package.idx")).c_str()));
    EXPECT_EQ(errno, ENOENT);
    // No lock file and no data file may stay behind either, so the whole folder is looked at.
    EXPECT_TRUE(m_Dir.Names().empty());
    EXPECT_EQ(Package->FindFile(QZW("a")), -1);
    // The failed open leaves the object closed: a lookup says EBADF for that, where an open
    // package would say ENOENT for an unknown name.
    EXPECT_EQ(errno, EBADF);
}

TEST_F(PackageTest, DataAndStampsSurviveSaveAndReopen)
{
    std::string strPath = m_Dir.File("package.idx");
    // 3 MiB and 17 bytes, so that the size is no multiple of a usual block. The i >> 11 term
    // changes the pattern every 2048 bytes; without it the bytes would repeat every 256, and
    // swapped blocks would not show.
    std::vector<unsigned char> Large(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < Large.size(); ++i)
        Large[i] = (unsigned char)(i * 7 + (i >> 11));
    // The units 0xD83D and 0xDE00 are a surrogate pair, one character in two code units. Built as
    // an array, the name must come back unit by unit.
    const QZWCHAR wszUnicode[] = {QZW('\u5FAE'), QZW('/'), 0xD83D, 0xDE00, QZW('.'), QZW('x'), 0};
    // The edge cases together: a file of no bytes, a single zero byte, a stamp with all 64 bits
    // set, a large file and a name beyond ASCII.
    XSnapshot Expected = {
        {QZW("empty.bin"), {0, {}}},
        {QZW("one"), {0xFFFFFFFFFFFFFFFFull, {0}}},
        {QZW("data/a.dat"), {0x00000001FFFFFFFEull, Bytes("hello\0world")}},
        {QZW("data/sub/large.bin"), {0x1234, Large}},
        {wszUnicode, {7, Bytes("wide name")}},
    };
    {
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        for (const auto& File : Expected)
            ASSERT_TRUE(Write(Package.Get(), File.first, File.second.uStamp, File.second.Data));
        // The same comparison runs on the open writer, on a writer opened again and on a read-only
        // view, so a difference tells which of the three ways loses data.
        EXPECT_EQ(Snapshot(Package.Get()), Expected);
        ASSERT_TRUE(Package->SavePackage());
    }
    XPackage Reopened(OpenWriter(strPath));
    ASSERT_TRUE(Reopened);
    EXPECT_EQ(Snapshot(Reopened.Get()), Expected);
    XPackage Reader(OpenReader(strPath));
    ASSERT_TRUE(Reader);
    EXPECT_EQ(Snapshot(Reader.Get()), Expected);
}

// The data crosses a process border both ways. The child writes files 0 to 8 at the versions 100
// to 108, which are read here. Then this process replaces them with the versions 500 to 508, and
// the child, told to expect 500 onward, must end with 0.
TEST_F(PackageTest, RoundTripThroughAnotherProcess)
{
    std::string strPath = m_Dir.File("package.idx");
    // Written there, read here.
    ASSERT_EQ(RunWorker({"write", strPath, "9", "100"}), 0);
    {
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        XSnapshot Expected;
        for (int i = 0; i < 9; ++i)
            Expected[PkName(i)] = Version(i, 100 + i);
        EXPECT_EQ(Snapshot(Package.Get()), Expected);
        // Written here, read there.
        for (int i = 0; i < 9; ++i)
            ASSERT_TRUE(Write(Package.Get(), PkName(i), PkStamp(500 + i), Version(i, 500 + i).Data));
        ASSERT_TRUE(Package->SavePackage());
    }
    EXPECT_EQ(RunWorker({"check", strPath, "9", "500"}), 0);
}

// The two ways of opening differ in what they take in. A view goes by the manifest of the last
// save, while a writer also replays the records that follow it in the data file. So the view shows
// a and b as saved, and the writer shows the later a and c, and no b.
TEST_F(PackageTest, ReaderSeesTheSavedStateAndReopeningReplaysLaterWrites)
{
    std::string strPath = m_Dir.File("package.idx");
    {
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        ASSERT_TRUE(Write(Package.Get(), QZW("a"), 1, Bytes("saved a")));
        ASSERT_TRUE(Write(Package.Get(), QZW("b"), 2, Bytes("saved b")));
        ASSERT_TRUE(Package->SavePackage());
        ASSERT_TRUE(Write(Package.Get(), QZW("a"), 3, Bytes("later a")));
        ASSERT_TRUE(Package->RemoveFile(QZW("b")));
        ASSERT_TRUE(Write(Package.Get(), QZW("c"), 4, Bytes("later c")));
        // Released without a save, as after a crash.
    }
    XPackage Reader(OpenReader(strPath));
    ASSERT_TRUE(Reader);
    EXPECT_EQ(Snapshot(Reader.Get()), (XSnapshot{{QZW("a"), {1, Bytes("saved a")}}, {QZW("b"), {2, Bytes("saved b")}}}));
    Reader.Reset();

    XSnapshot Later = {{QZW("a"), {3, Bytes("later a")}}, {QZW("c"), {4, Bytes("later c")}}};
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    EXPECT_EQ(Snapshot(Package.Get()), Later);
    // What was replayed becomes saved with the next save.
    ASSERT_TRUE(Package->SavePackage());
    Package.Reset();
    Reader.Reset(OpenReader(strPath));
    ASSERT_TRUE(Reader);
    EXPECT_EQ(Snapshot(Reader.Get()), Later);
}

// A caller may keep an index while the package is open: replacing a file or compacting the data
// file moves the bytes but not the index.
TEST_F(PackageTest, IndexNamesTheSameFileAcrossReplacementAndCompaction)
{
    XPackage Package(OpenWriter(m_Dir.File("package.idx")));
    ASSERT_TRUE(Package);
    ASSERT_TRUE(Write(Package.Get(), QZW("keep"), 1, Bytes("first")));
    ASSERT_TRUE(Write(Package.Get(), QZW("other"), 2, Bytes("other")));
    int nKeep = Package->FindFile(QZW("keep"));
    int nOther = Package->FindFile(QZW("other"));
    ASSERT_GE(nKeep, 0);
    ASSERT_NE(nKeep, nOther);

    ASSERT_TRUE(Write(Package.Get(), QZW("keep"), 9, Bytes("second version")));
    EXPECT_EQ(Package->FindFile(QZW("keep")), nKeep);
    EXPECT_EQ(ReadAll(Package.Get(), nKeep), Bytes("second version"));
    EXPECT_EQ(Package->GetFileStamp(nKeep), 9u);

    // Enough dead space for the save to compact: the indices stay.
    std::vector<unsigned char> Filler(512 * 1024, 0x5A);
    // Five of the six fillers are dead once replaced and the sixth after the removal: 3 MiB of
    // dead space against a few live bytes.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(Write(Package.Get(), QZW("filler"), i, Filler));
    ASSERT_TRUE(Package->RemoveFile(QZW("filler")));
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_EQ(Package->FindFile(QZW("keep")), nKeep);
    EXPECT_EQ(Package->FindFile(QZW("other")), nOther);
    EXPECT_EQ(ReadAll(Package.Get(), nKeep), Bytes("second version"));
    EXPECT_EQ(ReadAll(Package.Get(), nOther), Bytes("other"));
    // A write after the compaction has to append to the new data file and still find the old index
    // of the name.
    ASSERT_TRUE(Write(Package.Get(), QZW("keep"), 10, Bytes("third")));
    EXPECT_EQ(ReadAll(Package.Get(), nKeep), Bytes("third"));
}

TEST_F(PackageTest, RemovedAndUnknownIndicesAnswerAsAbsent)
{
    XPackage Package(OpenWriter(m_Dir.File("package.idx")));
    ASSERT_TRUE(Package);
    ASSERT_TRUE(Write(Package.Get(), QZW("gone"), 5, Bytes("removed later")));
    ASSERT_TRUE(Write(Package.Get(), QZW("stays"), 6, Bytes("stays")));
    int nGone = Package->FindFile(QZW("gone"));
    ASSERT_TRUE(Package->RemoveFile(QZW("gone")));
    EXPECT_EQ(Package->FindFile(QZW("gone")), -1);
    EXPECT_FALSE(Package->RemoveFile(QZW("gone")));
    EXPECT_EQ(errno, ENOENT);
    // Stored again, the name gets a new index; the old one stays absent.
    ASSERT_TRUE(Write(Package.Get(), QZW("gone"), 7, Bytes("back")));
    int nBack = Package->FindFile(QZW("gone"));
    EXPECT_NE(nBack, nGone);
    EXPECT_EQ(ReadAll(Package.Get(), nBack), Bytes("back"));

    // nGone once named a file, while the others lie below and above the range of indices, out to
    // the limits of int.
    for (int nIndex : {nGone, -1, -2, 1000, INT_MAX, INT_MIN})
    {
        SCOPED_TRACE(nIndex);
        // The length and the buffer start with marks, so that a failing call that writes to its
        // outputs is noticed.
        unsigned int uLength = 12345;
        unsigned char byBuffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        errno = 0;
        EXPECT_FALSE(Package->GetFileLength(&uLength, nIndex));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(uLength, 12345u);
        EXPECT_EQ(Package->ReadFileData(byBuffer, sizeof(byBuffer), nIndex, 0), 0u);
        EXPECT_EQ(byBuffer[0], 0xEE);
        // 0 is also a valid stamp of a stored file, so the stamp alone does not tell a caller that
        // a file is absent; GetFileLength does.
        EXPECT_EQ(Package->GetFileStamp(nIndex), 0u);
    }
    EXPECT_EQ(ReadAll(Package.Get(), Package->FindFile(QZW("stays"))), Bytes("stays"));
}

TEST_F(PackageTest, NamesMatchEitherSeparatorAndExactCase)
{
    XPackage Package(OpenWriter(m_Dir.File("package.idx")));
    ASSERT_TRUE(Package);
    ASSERT_TRUE(Write(Package.Get(), QZW("data/a.dat"), 1, Bytes("a")));
    int nIndex = Package->FindFile(QZW("data/a.dat"));
    ASSERT_GE(nIndex, 0);
    // Each row asks for data/a.dat in another spelling. The one that may differ is the kind of
    // separator; case, a trailing space, a doubled separator and a missing folder each make it
    // another name.
    struct
    {
        const QZWCHAR* pszAsked;
        bool bFound;
    } Cases[] = {
        {QZW("data\\a.dat"), true}, {QZW("data/A.dat"), false}, {QZW("Data/a.dat"), false},
        {QZW("data/a.dat "), false}, {QZW("data//a.dat"), false}, {QZW("a.dat"), false},
        {QZW(""), false},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Narrow(Case.pszAsked));
        EXPECT_EQ(Package->FindFile(Case.pszAsked), Case.bFound ? nIndex : -1);
    }
    // A write with backslashes replaces the same file, under the name as
    // last written.
    ASSERT_TRUE(Write(Package.Get(), QZW("data\\a.dat"), 2, Bytes("b")));
    EXPECT_EQ(Package->FindFile(QZW("data/a.dat")), nIndex);
    // One entry, not two: the name with the backslash took the place of the name with the slash.
    std::vector<XListed> Listed = List(Package.Get());
    ASSERT_EQ(Listed.size(), 1u);
    EXPECT_EQ(Listed[0].strName, QZW("data\\a.dat"));
    EXPECT_EQ(ReadAll(Package.Get(), nIndex), Bytes("b"));
    ASSERT_TRUE(Package->RemoveFile(QZW("data/a.dat")));
    EXPECT_EQ(Package->FindFile(QZW("data\\a.dat")), -1);
}

TEST_F(PackageTest, ReadsStopAtTheEndOfTheFile)
{
    XPackage Package(OpenWriter(m_Dir.File("package.idx")));
    ASSERT_TRUE(Package);
    std::vector<unsigned char> Data(100);
    for (size_t i = 0; i < Data.size(); ++i)
        Data[i] = (unsigned char)(i + 1);
    ASSERT_TRUE(Write(Package.Get(), QZW("first"), 1, Data));
    // A neighbour right behind it, whose bytes must never show.
    ASSERT_TRUE(Write(Package.Get(), QZW("second"), 2, std::vector<unsigned char>(64, 0xAB)));
    int nIndex = Package->FindFile(QZW("first"));
    // Reads before, across and behind the end of a file of 100 bytes. A read of 20 at 90 gets the
    // 10 that are left, and one that starts at 100 gets none. The largest offset is there for the
    // overflow: 0xFFFFFFFF + 10 is 9 in 32 bits, which looks like a place inside the file.
    struct
    {
        unsigned int uOffset;
        unsigned int uSize;
        unsigned int uExpected;
    } Cases[] = {
        {0, 100, 100}, {0, 1000, 100}, {90, 20, 10}, {99, 1, 1},       {100, 10, 0},
        {101, 10, 0},  {0xFFFFFFFFu, 10, 0},           {50, 0, 0},     {0xFFFFFF00u, 0xFFFFFFFFu, 0},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << Case.uOffset << "+" << Case.uSize);
        std::vector<unsigned char> Buffer(1100, 0xEE);
        // The size is held to the 1100 bytes the buffer has, so the row with 0xFFFFFFFF in fact
        // asks for 1100.
        unsigned int uAsked = std::min<unsigned int>(Case.uSize, (unsigned int)Buffer.size());
        EXPECT_EQ(Package->ReadFileData(Buffer.data(), uAsked, nIndex, Case.uOffset), Case.uExpected);
        for (unsigned int i = 0; i < Case.uExpected; ++i)
            EXPECT_EQ(Buffer[i], Data[Case.uOffset + i]);
        // All bytes behind the returned ones keep the mark 0xEE: neither the 0xAB of the neighbour
        // nor a cleared byte may appear there.
        EXPECT_TRUE(std::all_of(Buffer.begin() + Case.uExpected, Buffer.end(), [](unsigned char c) { return c == 0xEE; }));
    }
}

TEST_F(PackageTest, EnumFilesListsInFirstStoredOrderAcrossReopen)
{
    std::string strPath = m_Dir.File("package.idx");
    {
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        for (const QZWCHAR* pszName : {QZW("z/one"), QZW("a/two"), QZW("m/three"), QZW("four")})
            ASSERT_TRUE(Write(Package.Get(), pszName, 0, Bytes("x")));
        ASSERT_TRUE(Write(Package.Get(), QZW("z/one"), 1, Bytes("replaced keeps its place")));
        ASSERT_TRUE(Package->RemoveFile(QZW("a/two")));
        ASSERT_TRUE(Write(Package.Get(), QZW("a/two"), 2, Bytes("stored again goes last")));
        std::vector<XListed> Listed = List(Package.Get());
        std::vector<XWString> Names;
        for (const XListed& Item : Listed)
        {
            Names.push_back(Item.strName);
            EXPECT_EQ(Package->FindFile(Item.strName.c_str()), Item.nIndex);
        }
        EXPECT_EQ(Names, (std::vector<XWString>{QZW("z/one"), QZW("m/three"), QZW("four"), QZW("a/two")}));
        // The own name is the part behind the last separator. A name without a folder, such as
        // four, is its own name as a whole.
        EXPECT_EQ(Listed[0].strOwnName, QZW("one"));
        EXPECT_EQ(Listed[2].strOwnName, QZW("four"));
        ASSERT_TRUE(Package->SavePackage());
    }
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    // The same order once more from the reopened package, where it has to come from the saved
    // manifest.
    std::vector<XWString> Names;
    for (const XListed& Item : List(Package.Get()))
        Names.push_back(Item.strName);
    EXPECT_EQ(Names, (std::vector<XWString>{QZW("z/one"), QZW("m/three"), QZW("four"), QZW("a/two")}));

    // A callback that returns 0 ends the listing after that file. This is no failure: EnumFiles
    // still returns a true value.
    int nCalls = 0;
    EXPECT_TRUE(Package->EnumFiles(
        [](const QZWCHAR*, const QZWCHAR*, int, void* pvContext) {
            ++*(int*)pvContext;
            return 0;
        },
        &nCalls, 0));
    EXPECT_EQ(nCalls, 1);
}

TEST_F(PackageTest, BadArgumentsFailWithErrno)
{
    // One package that is not opened and one that is: the first gives EBADF even for good
    // arguments, the second shows EINVAL and ENOENT for bad ones.
    XPackage Closed(CreateFilePackInterface());
    ASSERT_TRUE(Closed);
    XPackage Package(OpenWriter(m_Dir.File("package.idx")));
    ASSERT_TRUE(Package);
    IFilePackage* piClosed = Closed.Get();
    IFilePackage* piOpen = Package.Get();
    XTraverseCallback pfnGoOn = [](const QZWCHAR*, const QZWCHAR*, int, void*) { return 1; };
    struct
    {
        const char* pszCase;
        // Returns true when the call failed as it should. This hides that the calls fail with
        // different values: -1 from FindFile and 0 from the others in the table.
        std::function<bool()> fnFails;
        int nErrno;
    } Cases[] = {
        {"write before open", [&] { return !piClosed->WriteFileData(QZW("a"), 1, "x", 1); }, EBADF},
        {"save before open", [&] { return !piClosed->SavePackage(); }, EBADF},
        {"list before open", [&] { return !piClosed->EnumFiles(pfnGoOn, nullptr, 0); }, EBADF},
        {"null path", [&] { return !piClosed->OpenPackage(nullptr); }, EINVAL},
        {"empty path", [&] { return !piClosed->OpenPackage(QZW("")); }, EINVAL},
        {"null name", [&] { return !piOpen->WriteFileData(nullptr, 1, "x", 1); }, EINVAL},
        {"empty name", [&] { return !piOpen->WriteFileData(QZW(""), 1, "x", 1); }, EINVAL},
        {"null data", [&] { return !piOpen->WriteFileData(QZW("a"), 1, nullptr, 1); }, EINVAL},
        {"null length pointer", [&] { return !piOpen->GetFileLength(nullptr, 0); }, EINVAL},
        {"remove null", [&] { return !piOpen->RemoveFile(nullptr); }, EINVAL},
        {"list with no callback", [&] { return !piOpen->EnumFiles(nullptr, nullptr, 0); }, EINVAL},
        {"find null", [&] { return piOpen->FindFile(nullptr) == -1; }, EINVAL},
        {"find unknown", [&] { return piOpen->FindFile(QZW("unknown")) == -1; }, ENOENT},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.pszCase);
        errno = 0;
        EXPECT_TRUE(Case.fnFails());
        EXPECT_EQ(errno, Case.nErrno);
    }
    // None of the refused writes may have left an entry behind.
    EXPECT_TRUE(List(piOpen).empty());
    // An empty file may come with no data at all.
    EXPECT_TRUE(piOpen->WriteFileData(QZW("empty"), 1, nullptr, 0));
}

TEST_F(PackageTest, SuccessfulCallsKeepErrno)
{
    XPackage Package(OpenWriter(m_Dir.File("package.idx")));
    ASSERT_TRUE(Package);
    unsigned char byBuffer[4];
    unsigned int uLength = 0;
    // A mark that has to stand at the end: no successful call in between may touch errno, whatever
    // it did inside.
    errno = 4242;
    ASSERT_TRUE(Write(Package.Get(), QZW("a"), 1, Bytes("abc")));
    int nIndex = Package->FindFile(QZW("a"));
    EXPECT_TRUE(Package->GetFileLength(&uLength, nIndex));
    EXPECT_EQ(Package->ReadFileData(byBuffer, sizeof(byBuffer), nIndex, 0), 3u);
    // A read that starts at the end of the file returns 0 bytes, which is a success and so leaves
    // errno alone too.
    EXPECT_EQ(Package->ReadFileData(byBuffer, sizeof(byBuffer), nIndex, 3), 0u);
    EXPECT_EQ(Package->GetFileStamp(nIndex), 1u);
    EXPECT_TRUE(Package->SavePackage());
    EXPECT_TRUE(Package->RemoveFile(QZW("a")));
    EXPECT_TRUE(Package->SavePackage());
    EXPECT_EQ(errno, 4242);
}

TEST_F(PackageTest, FailedWriteOrRemoveKeepsThePreviousState)
{
    struct
    {
        int nOperation;
        int nErrno;
    } Cases[] = {
        {QZ_PACKAGE_FAULT_WRITE, ENOSPC},
        {QZ_PACKAGE_FAULT_WRITE, EIO},
        {QZ_PACKAGE_FAULT_REMOVE, ENOSPC},
        {QZ_PACKAGE_FAULT_REMOVE, EIO},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << "operation " << Case.nOperation << " errno " << Case.nErrno);
        XTempDir Dir;
        std::string strPath = Dir.File("package.idx");
        std::vector<unsigned char> Old(200000, 0x11);
        std::vector<unsigned char> New(300000, 0x22);
        XSnapshot Saved = {{QZW("f"), {1, Old}}, {QZW("g"), {2, Bytes("g")}}};
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        ASSERT_TRUE(Write(Package.Get(), QZW("f"), 1, Old));
        ASSERT_TRUE(Write(Package.Get(), QZW("g"), 2, Bytes("g")));
        ASSERT_TRUE(Package->SavePackage());

        QZ_SetPackageFault(Case.nOperation, Case.nErrno, 0);
        errno = 0;
        if (Case.nOperation == QZ_PACKAGE_FAULT_WRITE)
            EXPECT_FALSE(Write(Package.Get(), QZW("f"), 3, New));
        else
            EXPECT_FALSE(Package->RemoveFile(QZW("f")));
        EXPECT_EQ(errno, Case.nErrno);
        EXPECT_EQ(Snapshot(Package.Get()), Saved);
        QZ_SetPackageFault(Case.nOperation, 0, 0);

        // The torn record neither shows after a reopen nor hurts what
        // follows it.
        ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
        EXPECT_EQ(Snapshot(Package.Get()), Saved);
        ASSERT_TRUE(Write(Package.Get(), QZW("h"), 4, Bytes("after the fault")));
        Package.Reset();
        Package.Reset(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        XSnapshot Later = Saved;
        Later[QZW("h")] = {4, Bytes("after the fault")};
        EXPECT_EQ(Snapshot(Package.Get()), Later);
    }
}

TEST_F(PackageTest, FailedSaveKeepsTheLastSavedState)
{
    struct
    {
        int nErrno;
        bool bCompacting;
    } Cases[] = {{ENOSPC, false}, {EIO, false}, {ENOSPC, true}, {EIO, true}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << "errno " << Case.nErrno << (Case.bCompacting ? " compacting" : ""));
        XTempDir Dir;
        std::string strPath = Dir.File("package.idx");
        std::vector<unsigned char> Big(1500000, 0x33);
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        ASSERT_TRUE(Write(Package.Get(), QZW("f"), 1, Bytes("saved")));
        ASSERT_TRUE(Package->SavePackage());
        std::vector<std::string> SavedFiles = Dir.Names();
        if (Case.bCompacting)
        {
            ASSERT_TRUE(Write(Package.Get(), QZW("big"), 1, Big));
            ASSERT_TRUE(Package->RemoveFile(QZW("big")));
        }
        ASSERT_TRUE(Write(Package.Get(), QZW("f"), 2, Bytes("unsaved")));

        QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, Case.nErrno, 0);
        errno = 0;
        EXPECT_FALSE(Package->SavePackage());
        EXPECT_EQ(errno, Case.nErrno);
        // Nothing half-made is left beside the package.
        EXPECT_EQ(Dir.Names(), SavedFiles);
        XPackage Reader(OpenReader(strPath));
        ASSERT_TRUE(Reader);
        EXPECT_EQ(Snapshot(Reader.Get()), (XSnapshot{{QZW("f"), {1, Bytes("saved")}}}));
        Reader.Reset();
        // The package goes on working in memory.
        EXPECT_EQ(ReadAll(Package.Get(), Package->FindFile(QZW("f"))), Bytes("unsaved"));

        QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, 0, 0);
        ASSERT_TRUE(Package->SavePackage());
        Package.Reset();
        Reader.Reset(OpenReader(strPath));
        ASSERT_TRUE(Reader);
        EXPECT_EQ(Snapshot(Reader.Get()), (XSnapshot{{QZW("f"), {2, Bytes("unsaved")}}}));
        // A compaction that failed waits for more change before the next.
        if (Case.bCompacting)
        {
            EXPECT_GT(Dir.TotalSize(), Big.size());
        }
        EXPECT_EQ(Dir.Names().size(), 4u);  // manifest, journal, lock, data
    }
}

TEST_F(PackageTest, FaultHitsOnlyAfterTheGivenNumberOfCalls)
{
    XPackage Package(OpenWriter(m_Dir.File("package.idx")));
    ASSERT_TRUE(Package);
    // Two writes pass, and the third and the fourth fail: the fault stays on after its first hit
    // until it is cleared.
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, ENOSPC, 2);
    EXPECT_TRUE(Write(Package.Get(), QZW("1"), 1, Bytes("1")));
    EXPECT_TRUE(Write(Package.Get(), QZW("2"), 2, Bytes("2")));
    EXPECT_FALSE(Write(Package.Get(), QZW("3"), 3, Bytes("3")));
    EXPECT_FALSE(Write(Package.Get(), QZW("4"), 4, Bytes("4")));
    EXPECT_EQ(errno, ENOSPC);
    // Saves are not affected by a write fault.
    EXPECT_TRUE(Package->SavePackage());
    EXPECT_EQ(List(Package.Get()).size(), 2u);
}

TEST_F(PackageTest, FaultFromTheEnvironmentReachesAnotherProcess)
{
    // pszOutput is what the child must print: the operation that failed, a count and the errno, or
    // ok. With write:28:after=2 two files are stored before the fault hits. A comma separates two
    // faults, and the removal fault in the third row is not met in this run. The two malformed
    // texts set no fault, so all four files are stored.
    struct
    {
        const char* pszFault;
        const char* pszOutput;
        int nStored;
    } Cases[] = {
        {"QZ_PACKAGE_FAULT=write:28:after=2", "write 2 28\n", 2},
        {"QZ_PACKAGE_FAULT=save:5:after=1", "save 1 5\n", 1},
        {"QZ_PACKAGE_FAULT=remove:5,save:28:after=3", "save 3 28\n", 3},
        {"QZ_PACKAGE_FAULT=write:28:after=x", "ok\n", 4},
        {"QZ_PACKAGE_FAULT=nonsense", "ok\n", 4},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.pszFault);
        XTempDir Dir;
        std::string strPath = Dir.File("package.idx");
        std::string strOutput;
        // The child ends with 0 even when the fault hits; the fault shows in its output, not in
        // the exit code.
        ASSERT_EQ(RunWorker({"faultenv", strPath, "4"}, &strOutput, Case.pszFault), 0);
        EXPECT_EQ(strOutput, Case.pszOutput);
        // The package opens with what the child saved before the fault.
        XPackage Reader(OpenReader(strPath));
        ASSERT_TRUE(Reader);
        XSnapshot Expected;
        for (int i = 0; i < Case.nStored; ++i)
            Expected[PkName(i)] = Version(i, (uint64_t)i + 1);
        EXPECT_EQ(Snapshot(Reader.Get()), Expected);
    }
}

TEST_F(PackageTest, ReplacingAgainAndAgainKeepsTheDiskUseBounded)
{
    std::string strPath = m_Dir.File("package.idx");
    std::vector<unsigned char> Data(300 * 1024);
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    uint64_t uLargest = 0;
    for (int i = 0; i < 120; ++i)
    {
        std::fill(Data.begin(), Data.end(), (unsigned char)i);
        ASSERT_TRUE(Write(Package.Get(), QZW("replaced"), (uint64_t)i, Data));
        if (i % 3 == 0)
        {
            ASSERT_TRUE(Write(Package.Get(), QZW("removed"), (uint64_t)i, Data));
            ASSERT_TRUE(Package->RemoveFile(QZW("removed")));
        }
        ASSERT_TRUE(Package->SavePackage());
        uLargest = std::max(uLargest, m_Dir.TotalSize());
        ASSERT_LE(m_Dir.Names().size(), 4u);
    }
    // 120 x 300 KiB were written; what lives is one file of 300 KiB.
    EXPECT_LT(uLargest, 4u * 1024 * 1024);
    Package.Reset();
    Package.Reset(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    std::fill(Data.begin(), Data.end(), (unsigned char)119);
    EXPECT_EQ(Snapshot(Package.Get()), (XSnapshot{{QZW("replaced"), {119, Data}}}));
}

TEST_F(PackageTest, SecondWriterIsRefusedWhileTheFirstHoldsThePackage)
{
    std::string strPath = m_Dir.File("package.idx");
    XPackage First(OpenWriter(strPath));
    ASSERT_TRUE(First);
    errno = 0;
    // OpenWriter keeps errno across its own Release, so the code of the refused open arrives here
    // unchanged.
    XPackage Second(OpenWriter(strPath));
    EXPECT_FALSE(Second);
    EXPECT_EQ(errno, EBUSY);
    // Releasing the package gives the lock back, without a save and without the end of the
    // process.
    First.Reset();
    Second.Reset();
    Second.Reset(OpenWriter(strPath));
    EXPECT_TRUE(Second);
}

// Content that fails its own checks is set aside under a numbered name and
// the package starts empty; so is a data file beside no manifest, or beside
// a zero-length one.
TEST_F(PackageTest, DamagedPackageIsSetAsideAndStartsEmpty)
{
    enum EDamage
    {
        EMPTIED,
        REMOVED,
        CUT,
        FLIPPED,
        GARBAGE,
        DATA_MISSING,
        DATA_CUT,
    };
    const std::vector<std::string> SetAside = {"package.idx.damaged.1", "package.idx.damaged.1.2.dat",
                                               "package.idx.damaged.1.journal"};
    struct
    {
        EDamage eDamage;
        const char* pszReason;  // null: nothing is set aside
        std::vector<std::string> SetAside;
    } Cases[] = {
        {EMPTIED, "manifest empty", SetAside},
        {REMOVED, "manifest missing", {"package.idx.damaged.1.2.dat", "package.idx.damaged.1.journal"}},
        {CUT, "manifest", SetAside},
        {FLIPPED, "manifest", SetAside},
        {GARBAGE, "manifest", SetAside},
        {DATA_MISSING, "data file missing", {"package.idx.damaged.1", "package.idx.damaged.1.journal"}},
        // Cut below what the journal covers.
        {DATA_CUT, "data file cut short", SetAside},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.eDamage);
        XTempDir Dir;
        std::string strPath = Dir.File("package.idx");
        std::string strData = Dir.File("package.idx.2.dat");
        {
            // A compaction writes a manifest of entries; a later save
            // starts the journal.
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package);
            ASSERT_TRUE(Write(Package.Get(), QZW("a"), 1, Bytes("content")));
            ASSERT_TRUE(Write(Package.Get(), QZW("big"), 1, std::vector<unsigned char>(1536 * 1024, 0x42)));
            ASSERT_TRUE(Package->RemoveFile(QZW("big")));
            ASSERT_TRUE(Package->SavePackage());
            ASSERT_TRUE(fs::exists(strData));
            ASSERT_TRUE(Write(Package.Get(), QZW("c"), 3, Bytes("journaled")));
            ASSERT_TRUE(Package->SavePackage());
        }
        uintmax_t uSize = fs::file_size(strPath);
        ASSERT_GT(uSize, 70u);
        switch (Case.eDamage)
        {
        case EMPTIED:
            fs::resize_file(strPath, 0);
            break;
        case REMOVED:
            fs::remove(strPath);
            break;
        case CUT:
            fs::resize_file(strPath, uSize - 3);
            break;
        case FLIPPED:
        {
            std::fstream File(strPath, std::ios::in | std::ios::out | std::ios::binary);
            File.seekg(70);
            char c = (char)File.get();
            File.seekp(70);
            File.put((char)(c ^ 1));
            break;
        }
        case GARBAGE:
            std::ofstream(strPath, std::ios::binary | std::ios::trunc) << "not a package at all, but long enough to "
                                                                          "pass for a header of one";
            break;
        case DATA_MISSING:
            fs::remove(strData);
            break;
        case DATA_CUT:
            fs::resize_file(strData, fs::file_size(strData) - 1);
            break;
        }
        std::vector<std::string> Expected = {"package.idx", "package.idx.1.dat", "package.idx.lock"};
        Expected.insert(Expected.end(), Case.SetAside.begin(), Case.SetAside.end());
        std::sort(Expected.begin(), Expected.end());
        XLogCapture Capture;
        {
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package) << "errno " << errno;
            EXPECT_TRUE(List(Package.Get()).empty());
            EXPECT_EQ(Dir.Names(), Expected);
            EXPECT_EQ(Capture.CountContaining("damaged"), Case.pszReason ? 1u : 0u);
            if (Case.pszReason)
            {
                EXPECT_TRUE(Capture.Contains(std::string("damaged (") + Case.pszReason + ")"));
            }
            // The new package works like any other.
            ASSERT_TRUE(Write(Package.Get(), QZW("b"), 2, Bytes("fetched again")));
            ASSERT_TRUE(Package->SavePackage());
        }
        XPackage Reopened(OpenWriter(strPath));
        ASSERT_TRUE(Reopened);
        EXPECT_EQ(Snapshot(Reopened.Get()), (XSnapshot{{QZW("b"), {2, Bytes("fetched again")}}}));
        EXPECT_EQ(Capture.CountContaining("damaged"), Case.pszReason ? 1u : 0u);
    }
}

TEST_F(PackageTest, OnlyTheNewestSetsOfDamagedFilesAreKept)
{
    std::string strPath = m_Dir.File("package.idx");
    XLogCapture Capture;
    for (int nRound = 1; nRound <= 5; ++nRound)
    {
        SCOPED_TRACE(nRound);
        {
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package);
            ASSERT_TRUE(Write(Package.Get(), QZW("a"), (uint64_t)nRound, Bytes("x")));
            ASSERT_TRUE(Package->SavePackage());
        }
        fs::resize_file(strPath, fs::file_size(strPath) - 1);
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        std::vector<std::string> Expected = {"package.idx", "package.idx.1.dat", "package.idx.lock"};
        for (int nSet = std::max(1, nRound - 2); nSet <= nRound; ++nSet)
        {
            Expected.push_back("package.idx.damaged." + std::to_string(nSet));
            Expected.push_back("package.idx.damaged." + std::to_string(nSet) + ".1.dat");
            Expected.push_back("package.idx.damaged." + std::to_string(nSet) + ".journal");
        }
        std::sort(Expected.begin(), Expected.end());
        EXPECT_EQ(m_Dir.Names(), Expected);
    }
}

// A package that cannot be opened for a reason other than its content is
// left exactly as it is, and opens whole once the cause has gone.
TEST_F(PackageTest, TransientOpenFailuresDiscardNothing)
{
    enum ECause
    {
        READ_FAILS,
        DATA_NOT_A_FILE,
        HELD_BY_ANOTHER_WRITER,
    };
    struct
    {
        ECause eCause;
        int nErrno;
        int nOrErrno;  // Windows refuses to open a folder as a file with EACCES
    } Cases[] = {{READ_FAILS, EIO, EIO}, {DATA_NOT_A_FILE, EISDIR, EACCES}, {HELD_BY_ANOTHER_WRITER, EBUSY, EBUSY}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.eCause);
        XTempDir Dir;
        std::string strPath = Dir.File("package.idx");
        std::string strData = Dir.File("package.idx.1.dat");
        XSnapshot Saved = {{QZW("a"), {1, Bytes("content")}}};
        {
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package);
            ASSERT_TRUE(Write(Package.Get(), QZW("a"), 1, Bytes("content")));
            ASSERT_TRUE(Package->SavePackage());
        }
        std::vector<std::string> Names = Dir.Names();
        XPackage Holder;
        std::string strMoved = Dir.File("moved.dat");
        switch (Case.eCause)
        {
        case READ_FAILS:
            QZ_SetPackageFault(QZ_PACKAGE_FAULT_OPEN, EIO, 0);
            break;
        case DATA_NOT_A_FILE:
            fs::rename(strData, strMoved);
            fs::create_directory(strData);
            Names.push_back("moved.dat");
            std::sort(Names.begin(), Names.end());
            break;
        case HELD_BY_ANOTHER_WRITER:
            Holder.Reset(OpenWriter(strPath));
            ASSERT_TRUE(Holder);
            break;
        }
        XLogCapture Capture;
        errno = 0;
        XPackage Package(OpenWriter(strPath));
        int nErrno = errno;
        EXPECT_FALSE(Package);
        EXPECT_TRUE(nErrno == Case.nErrno || nErrno == Case.nOrErrno) << "errno " << nErrno;
        EXPECT_EQ(Dir.Names(), Names);
        EXPECT_EQ(Capture.CountContaining("damaged"), 0u);

        QZ_SetPackageFault(QZ_PACKAGE_FAULT_OPEN, 0, 0);
        Holder.Reset();
        if (Case.eCause == DATA_NOT_A_FILE)
        {
            fs::remove(strData);
            fs::rename(strMoved, strData);
        }
        Package.Reset(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        EXPECT_EQ(Snapshot(Package.Get()), Saved);
    }
}

TEST_F(PackageTest, ReplayEndsBeforeADamagedRecord)
{
    enum EDamage
    {
        CONTENT_FLIPPED,
        HEADER_FLIPPED,
        NAME_FLIPPED,
        CUT_SHORT,
    };
    for (EDamage eDamage : {CONTENT_FLIPPED, HEADER_FLIPPED, NAME_FLIPPED, CUT_SHORT})
    {
        SCOPED_TRACE(eDamage);
        XTempDir Dir;
        std::string strPath = Dir.File("package.idx");
        std::vector<unsigned char> Last(1000, 0x77);
        {
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package);
            ASSERT_TRUE(Write(Package.Get(), QZW("a"), 1, Bytes("saved")));
            ASSERT_TRUE(Package->SavePackage());
            // Written after the save, so c and b can come back through the replay alone. The
            // damage goes to b, the last record, and c before it has to survive.
            ASSERT_TRUE(Write(Package.Get(), QZW("c"), 2, Bytes("unsaved, whole")));
            ASSERT_TRUE(Write(Package.Get(), QZW("b"), 3, Last));
        }
        // The last record is "b": a 48-byte header, one code unit of name,
        // then its content.
        std::string strData = Dir.File("package.idx.1.dat");
        uintmax_t uSize = fs::file_size(strData);
        // The record of b takes 48 + 2 + 1000 = 1050 bytes, counted back from the end of the data
        // file.
        uintmax_t uRecord = uSize - (48 + 2 + Last.size());
        // The flipped byte is the last one of the content, the first one of the stamp at offset 16
        // of the header, or the first one of the name at offset 48. The content has a CRC of its
        // own; the other two places are under the header's CRC.
        uintmax_t uFlip = eDamage == CONTENT_FLIPPED ? uSize - 1 : eDamage == HEADER_FLIPPED ? uRecord + 16 : uRecord + 48;
        // One byte less lets the record run past the end of the file, though its header is still
        // right.
        if (eDamage == CUT_SHORT)
            fs::resize_file(strData, uSize - 1);
        else
        {
            std::fstream File(strData, std::ios::in | std::ios::out | std::ios::binary);
            File.seekg((std::streamoff)uFlip);
            char c = (char)File.get();
            File.seekp((std::streamoff)uFlip);
            File.put((char)(c ^ 0x40));
        }
        XSnapshot Kept = {{QZW("a"), {1, Bytes("saved")}}, {QZW("c"), {2, Bytes("unsaved, whole")}}};
        {
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package);
            EXPECT_EQ(Snapshot(Package.Get()), Kept);
            // The replay stops at a damaged record, so d may not be appended behind the remains of
            // b: the next opening would not get to it.
            ASSERT_TRUE(Write(Package.Get(), QZW("d"), 4, Bytes("after the damage")));
        }
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        Kept[QZW("d")] = {4, Bytes("after the damage")};
        EXPECT_EQ(Snapshot(Package.Get()), Kept);
    }
}

// A journal cut by a crash, damaged or gone is no damage of the package:
// the flushed records behind it replay, and nothing saved is lost.
TEST_F(PackageTest, TornOrDamagedJournalFallsBackToTheRecords)
{
    enum EDamage
    {
        LAST_BATCH_CUT,
        LAST_BATCH_FLIPPED,
        FIRST_BATCH_FLIPPED,
        HEADER_FLIPPED,
        REMOVED,
    };
    for (EDamage eDamage : {LAST_BATCH_CUT, LAST_BATCH_FLIPPED, FIRST_BATCH_FLIPPED, HEADER_FLIPPED, REMOVED})
    {
        SCOPED_TRACE(eDamage);
        XTempDir Dir;
        std::string strPath = Dir.File("package.idx");
        std::string strJournal = Dir.File("package.idx.journal");
        uintmax_t uFirstEnd = 0;
        {
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package);
            ASSERT_TRUE(Write(Package.Get(), QZW("a"), 1, Bytes("first save")));
            ASSERT_TRUE(Write(Package.Get(), QZW("b"), 2, Bytes("removed in the second")));
            ASSERT_TRUE(Package->SavePackage());
            uFirstEnd = fs::file_size(strJournal);
            ASSERT_TRUE(Write(Package.Get(), QZW("a"), 3, Bytes("second save")));
            ASSERT_TRUE(Package->RemoveFile(QZW("b")));
            ASSERT_TRUE(Package->SavePackage());
            ASSERT_GT(fs::file_size(strJournal), uFirstEnd);
        }
        uintmax_t uSize = fs::file_size(strJournal);
        uintmax_t uFlip = eDamage == LAST_BATCH_FLIPPED ? uSize - 10 : eDamage == FIRST_BATCH_FLIPPED ? 60 : 20;
        if (eDamage == LAST_BATCH_CUT)
            fs::resize_file(strJournal, uSize - 1);
        else if (eDamage == REMOVED)
            fs::remove(strJournal);
        else
        {
            std::fstream File(strJournal, std::ios::in | std::ios::out | std::ios::binary);
            File.seekg((std::streamoff)uFlip);
            char c = (char)File.get();
            File.seekp((std::streamoff)uFlip);
            File.put((char)(c ^ 0x10));
        }
        XSnapshot Saved = {{QZW("a"), {3, Bytes("second save")}}};
        XLogCapture Capture;
        {
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package);
            EXPECT_EQ(Snapshot(Package.Get()), Saved);
            // The records replayed count as unsaved, and the next save
            // writes them again.
            ASSERT_TRUE(Write(Package.Get(), QZW("c"), 4, Bytes("after")));
            ASSERT_TRUE(Package->SavePackage());
        }
        EXPECT_EQ(Capture.CountContaining("damaged"), 0u);
        Saved[QZW("c")] = {4, Bytes("after")};
        XPackage Reader(OpenReader(strPath));
        ASSERT_TRUE(Reader);
        EXPECT_EQ(Snapshot(Reader.Get()), Saved);
    }
}

// Saves append what changed; once the journal is longer than the manifest
// (and than 64 KiB), a save writes the manifest anew and starts the journal
// again, so an open never reads much more than twice the manifest.
TEST_F(PackageTest, JournalLongerThanTheManifestIsFoldedIntoANewManifest)
{
    const int FILES = 1500;
    const int CHANGED_PER_SAVE = 10;
    std::string strPath = m_Dir.File("package.idx");
    std::string strJournal = m_Dir.File("package.idx.journal");
    XSnapshot Expected;
    auto Name = [](int i) { return Widen("folder/with/a/long/name/file" + std::to_string(i) + ".bin"); };
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    for (int i = 0; i < FILES; ++i)
    {
        ASSERT_TRUE(Write(Package.Get(), Name(i), 1, Bytes("v1")));
        Expected[Name(i)] = {1, Bytes("v1")};
    }
    ASSERT_TRUE(Package->SavePackage());
    // A batch as long as the manifest would be: the manifest instead.
    uintmax_t uManifest = fs::file_size(strPath);
    EXPECT_GT(uManifest, 80u * FILES);
    EXPECT_FALSE(fs::exists(strJournal));
    ASSERT_TRUE(Write(Package.Get(), Name(0), 1, Bytes("v1")));
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_EQ(fs::file_size(strPath), uManifest);
    EXPECT_LT(fs::file_size(strJournal), 200u);

    int nRewrites = 0;
    uintmax_t uLongest = 0;
    uintmax_t uLastJournal = fs::file_size(strJournal);
    for (int nSave = 0; nSave < 320; ++nSave)
    {
        for (int j = 0; j < CHANGED_PER_SAVE; ++j)
        {
            int i = (nSave * CHANGED_PER_SAVE + j) % FILES;
            ASSERT_TRUE(Write(Package.Get(), Name(i), (uint64_t)nSave + 2, Bytes("v" + std::to_string(nSave))));
            Expected[Name(i)] = {(uint64_t)nSave + 2, Bytes("v" + std::to_string(nSave))};
        }
        ASSERT_TRUE(Package->SavePackage());
        uintmax_t uJournal = fs::file_size(strJournal);
        if (uJournal < uLastJournal)
        {
            ++nRewrites;
            EXPECT_EQ(uJournal, 0u);
            uManifest = fs::file_size(strPath);
        }
        else
        {
            // A plain save writes its changes, not the manifest.
            EXPECT_LT(uJournal - uLastJournal, 200u * CHANGED_PER_SAVE);
        }
        uLongest = std::max(uLongest, uJournal);
        uLastJournal = uJournal;
    }
    EXPECT_GE(nRewrites, 2);
    EXPECT_GT(uManifest, 80u * FILES);  // every file, written anew
    EXPECT_LT(uLongest, std::max<uintmax_t>(uManifest, 64 * 1024) + 200u * CHANGED_PER_SAVE + 100);
    EXPECT_EQ(Snapshot(Package.Get()), Expected);
    Package.Reset();
    XPackage Reader(OpenReader(strPath));
    ASSERT_TRUE(Reader);
    EXPECT_EQ(Snapshot(Reader.Get()), Expected);
}

// A file system of a set size, mounted for the life of the object (tmpfs;
// we run as root). Mounted() is false where mounting is not permitted.
class XSmallDisk
{
public:
    explicit XSmallDisk(const fs::path& Path, int nMegabytes) : m_Path(Path)
    {
#if !defined(_WIN32)
        fs::create_directories(m_Path);
        std::string strCommand = "mount -t tmpfs -o size=" + std::to_string(nMegabytes) + "m qztest '" +
                                 m_Path.string() + "' 2>/dev/null";
        m_bMounted = system(strCommand.c_str()) == 0;
#endif
    }
    ~XSmallDisk()
    {
#if !defined(_WIN32)
        if (m_bMounted)
        {
            EXPECT_EQ(system(("umount '" + m_Path.string() + "'").c_str()), 0);
        }
#endif
    }
    bool Mounted() const { return m_bMounted; }
    std::string File(const std::string& strName) const { return (m_Path / strName).string(); }
    uint64_t Free() const { return fs::space(m_Path).available; }

private:
    fs::path m_Path;
    bool m_bMounted = false;
};

// With room on the disk for a copy of the stored files, a compaction copies
// them into a new data file; without, it keeps the one it has, moves files
// within it and cuts it, and needs no more free space than its manifest.
TEST_F(PackageTest, CompactionMovesFilesInPlaceWithoutRoomForACopy)
{
    XSmallDisk Disk(m_Dir.Path() / "disk", 24);
    if (!Disk.Mounted())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    std::string strPath = Disk.File("package.idx");
    std::vector<unsigned char> Keep = Pattern(6 << 20, 11);
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    ASSERT_TRUE(Write(Package.Get(), QZW("keep"), 1, Keep));
    ASSERT_TRUE(Package->SavePackage());
    // 7 MiB dead beside 6 MiB alive: a compaction is due.
    ASSERT_TRUE(Write(Package.Get(), QZW("dead"), 2, std::vector<unsigned char>(7 << 20, 0x22)));
    ASSERT_TRUE(Write(Package.Get(), QZW("small"), 3, Bytes("small")));
    ASSERT_TRUE(Package->RemoveFile(QZW("dead")));
    // Leave less room than a copy of the live data and the margin need.
    uint64_t uFiller = Disk.Free() - (8u << 20);
    {
        std::ofstream Filler(Disk.File("filler"), std::ios::binary);
        std::vector<char> Block(1 << 20, 'f');
        for (uint64_t u = 0; u < uFiller; u += Block.size())
            Filler.write(Block.data(), (std::streamsize)std::min<uint64_t>(Block.size(), uFiller - u));
    }
    ASSERT_LT(Disk.Free(), (10u << 20));
    uint64_t uFreeBefore = Disk.Free();
    // The first save names the dead space in a new manifest, the next
    // (changes or not) moves "small" into it and cuts the file.
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_GT(fs::file_size(Disk.File("package.idx.1.dat")), Keep.size() + (7u << 20));
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_FALSE(fs::exists(Disk.File("package.idx.2.dat")));
    EXPECT_LT(fs::file_size(Disk.File("package.idx.1.dat")), Keep.size() + 4096);
    EXPECT_GE(Disk.Free(), uFreeBefore + (6u << 20)) << "the dead space went back to the disk";
    Package.Reset();
    Package.Reset(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    XSnapshot Expected = {{QZW("keep"), {1, Keep}}, {QZW("small"), {3, Bytes("small")}}};
    EXPECT_EQ(Snapshot(Package.Get()), Expected);

    // With room again, the next compaction copies.
    fs::remove(Disk.File("filler"));
    ASSERT_TRUE(Write(Package.Get(), QZW("dead"), 4, std::vector<unsigned char>(7 << 20, 0x22)));
    ASSERT_TRUE(Package->RemoveFile(QZW("dead")));
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_FALSE(fs::exists(Disk.File("package.idx.1.dat")));
    EXPECT_TRUE(fs::exists(Disk.File("package.idx.2.dat")));
    EXPECT_LT(fs::file_size(Disk.File("package.idx.2.dat")), Keep.size() + 4096);
    ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
    EXPECT_EQ(Snapshot(Package.Get()), Expected);
}

// A disk that holds little more than the client: files replaced again and
// again (new versions of the game's files) never fill it, and the data file
// stays within twice what the stored files need (plus what was written
// since the last save), since compaction needs only a manifest's room.
TEST_F(PackageTest, ReplacingFilesOnANearlyFullDiskNeverFillsIt)
{
    XSmallDisk Disk(m_Dir.Path() / "disk", 130);
    if (!Disk.Mounted())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const int FILE_COUNT = 30;
    const size_t FILE_SIZE = 1550 * 1024;  // 45.4 MiB in all
    std::string strPath = Disk.File("package.idx");
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    std::mt19937 Random(20261231);
    std::vector<unsigned int> Versions(FILE_COUNT, 0);
    uint64_t uLive = 0;
    for (int i = 0; i < FILE_COUNT; ++i)
    {
        ASSERT_TRUE(Write(Package.Get(), PkName(i), 0, Pattern(FILE_SIZE, (unsigned int)i)));
        uLive += 48 + 2 * PkName(i).size() + FILE_SIZE;
    }
    ASSERT_TRUE(Package->SavePackage());
    uint64_t uLeastFree = UINT64_MAX;
    for (int nSave = 0; nSave < 80; ++nSave)
    {
        uint64_t uWritten = 0;
        for (int k = 0; k < 4; ++k)
        {
            int nId = (int)(Random() % FILE_COUNT);
            ++Versions[(size_t)nId];
            ASSERT_TRUE(Write(Package.Get(), PkName(nId), Versions[(size_t)nId],
                              Pattern(FILE_SIZE, (unsigned int)(nId + 100 * Versions[(size_t)nId]))))
                << "save " << nSave << ": errno " << errno;
            uWritten += 48 + 2 * PkName(nId).size() + FILE_SIZE;
        }
        uLeastFree = std::min<uint64_t>(uLeastFree, Disk.Free());
        ASSERT_TRUE(Package->SavePackage()) << "save " << nSave << ": errno " << errno;
        uint64_t uSize = fs::file_size(Disk.File("package.idx.1.dat"));
        ASSERT_LE(uSize, 2 * uLive + (1u << 20) + uWritten) << "save " << nSave;
    }
    EXPECT_FALSE(fs::exists(Disk.File("package.idx.2.dat"))) << "no room for a copy ever";
    EXPECT_LT(uLeastFree, uLive + (4u << 20)) << "the disk was short of room for a copy";
    Package.Reset();
    Package.Reset(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    for (int i = 0; i < FILE_COUNT; ++i)
    {
        int nIndex = Package->FindFile(PkName(i).c_str());
        ASSERT_GE(nIndex, 0);
        EXPECT_EQ(Package->GetFileStamp(nIndex), Versions[(size_t)i]);
        EXPECT_TRUE(ReadAll(Package.Get(), nIndex) ==
                    Pattern(FILE_SIZE, (unsigned int)(i + 100 * Versions[(size_t)i])))
            << i;
    }
}

// After a failed compaction the saves go on without one until the package
// has changed by a set amount (4 MiB here).
TEST_F(PackageTest, FailedCompactionWaitsForChangeBeforeTheNext)
{
    std::string strPath = m_Dir.File("package.idx");
    std::string strNext = m_Dir.File("package.idx.2.dat");
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    ASSERT_TRUE(Write(Package.Get(), QZW("keep"), 1, Bytes("kept")));
    ASSERT_TRUE(Write(Package.Get(), QZW("dead"), 1, std::vector<unsigned char>(1536 * 1024, 0x22)));
    ASSERT_TRUE(Package->RemoveFile(QZW("dead")));
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, ENOSPC, 0);
    EXPECT_FALSE(Package->SavePackage());
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, 0, 0);
    EXPECT_FALSE(fs::exists(strNext));

    // 3 MiB more change: still no compaction, but every save succeeds.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(Write(Package.Get(), QZW("churn"), (uint64_t)i, std::vector<unsigned char>(1 << 20, 0x33)));
        ASSERT_TRUE(Package->SavePackage());
        EXPECT_FALSE(fs::exists(strNext)) << i;
    }
    // Past 4 MiB the next save compacts.
    ASSERT_TRUE(Write(Package.Get(), QZW("churn"), 3, std::vector<unsigned char>(1 << 20, 0x33)));
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_TRUE(fs::exists(strNext));
    EXPECT_FALSE(fs::exists(m_Dir.File("package.idx.1.dat")));
    EXPECT_EQ(Snapshot(Package.Get()), (XSnapshot{{QZW("keep"), {1, Bytes("kept")}},
                                                  {QZW("churn"), {3, std::vector<unsigned char>(1 << 20, 0x33)}}}));
}

// The two-step save: PrepareSave writes the compacted copy and its manifest
// beside the package while reads go on; SavePackage then only switches. A
// change in between makes SavePackage save by itself.
TEST_F(PackageTest, PreparedSaveFinishesInSavePackageOrIsDroppedAfterAChange)
{
    for (bool bChangeBetween : {false, true})
    {
        SCOPED_TRACE(bChangeBetween ? "changed in between" : "finished");
        XTempDir Dir;
        std::string strPath = Dir.File("package.idx");
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        IQZPackageSave* piSave = nullptr;
        ASSERT_EQ(Package->QueryInterface(QZ_IID_PACKAGE_SAVE, (void**)&piSave), 0);
        ASSERT_NE(piSave, nullptr);
        ASSERT_TRUE(Write(Package.Get(), QZW("keep"), 1, Bytes("kept")));
        ASSERT_TRUE(Write(Package.Get(), QZW("dead"), 1, std::vector<unsigned char>(1536 * 1024, 0x22)));
        ASSERT_TRUE(Package->RemoveFile(QZW("dead")));
        int nKeep = Package->FindFile(QZW("keep"));

        ASSERT_TRUE(piSave->PrepareSave());
        EXPECT_TRUE(fs::exists(Dir.File("package.idx.2.dat")));
        EXPECT_TRUE(fs::exists(Dir.File("package.idx.tmp")));
        // Still the old state on disk and in memory.
        EXPECT_TRUE(fs::exists(Dir.File("package.idx.1.dat")));
        EXPECT_EQ(ReadAll(Package.Get(), nKeep), Bytes("kept"));
        XPackage Reader(OpenReader(strPath));
        ASSERT_TRUE(Reader);
        EXPECT_TRUE(List(Reader.Get()).empty());
        Reader.Reset();

        XSnapshot Expected = {{QZW("keep"), {1, Bytes("kept")}}};
        if (bChangeBetween)
        {
            ASSERT_TRUE(Write(Package.Get(), QZW("late"), 2, Bytes("late")));
            Expected[QZW("late")] = {2, Bytes("late")};
        }
        ASSERT_TRUE(Package->SavePackage());
        EXPECT_FALSE(fs::exists(Dir.File("package.idx.tmp")));
        EXPECT_TRUE(fs::exists(Dir.File("package.idx.2.dat")));
        EXPECT_EQ(ReadAll(Package.Get(), nKeep), Bytes("kept"));
        // A finished two-step save leaves removing the old data file to the
        // next first step, outside the caller's lock.
        EXPECT_EQ(fs::exists(Dir.File("package.idx.1.dat")), !bChangeBetween);
        ASSERT_TRUE(piSave->PrepareSave());
        EXPECT_FALSE(fs::exists(Dir.File("package.idx.1.dat")));
        EXPECT_EQ(piSave->Release(), 1u);
        Reader.Reset(OpenReader(strPath));
        ASSERT_TRUE(Reader);
        EXPECT_EQ(Snapshot(Reader.Get()), Expected);
    }
}

TEST_F(PackageTest, ReadOnlyOpeningOfAMissingPackageCreatesNothing)
{
    errno = 0;
    // A writer would create the package at this path; a view must fail instead and leave the
    // folder empty.
    EXPECT_EQ(OpenReader(m_Dir.File("package.idx")), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(m_Dir.Names().empty());
}

TEST_F(PackageTest, ReadOnlyViewRefusesChangesAndFollowsNoLaterSave)
{
    std::string strPath = m_Dir.File("package.idx");
    XPackage Writer(OpenWriter(strPath));
    ASSERT_TRUE(Writer);
    ASSERT_TRUE(Write(Writer.Get(), QZW("a"), 1, Bytes("one")));
    ASSERT_TRUE(Writer->SavePackage());

    // Beside the writer, which holds the package's lock.
    XPackage Reader(OpenReader(strPath));
    ASSERT_TRUE(Reader);
    int nIndex = Reader->FindFile(QZW("a"));
    errno = 0;
    EXPECT_FALSE(Write(Reader.Get(), QZW("b"), 2, Bytes("two")));
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_FALSE(Reader->RemoveFile(QZW("a")));
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_FALSE(Reader->SavePackage());
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_FALSE(Reader->OpenPackage(Widen(strPath).c_str()));
    EXPECT_EQ(errno, EROFS);

    // The writer replaces the file and compacts; the view keeps its bytes.
    std::vector<unsigned char> Big(2 * 1024 * 1024, 0x44);
    // 2 MiB, replaced at once by four bytes, leave the data file almost wholly dead, so the next
    // save compacts into a new one.
    ASSERT_TRUE(Write(Writer.Get(), QZW("a"), 3, Big));
    ASSERT_TRUE(Write(Writer.Get(), QZW("a"), 4, Bytes("four")));
    ASSERT_TRUE(Writer->SavePackage());
    // The view goes on reading the data it was opened with, although the writer has moved to
    // another data file. Index, stamp and bytes stay those of the save it shows.
    EXPECT_EQ(ReadAll(Reader.Get(), nIndex), Bytes("one"));
    EXPECT_EQ(Reader->GetFileStamp(nIndex), 1u);
    EXPECT_EQ(Snapshot(Writer.Get()), (XSnapshot{{QZW("a"), {4, Bytes("four")}}}));
}

void ViewsBesideARunningWriter(const XTempDir& Dir, const std::string& strWorkerEnv)
{
    const int ROUNDS = 40;
    const int FILE_COUNT = 8;
    std::string strPath = Dir.File("package.idx");
    XWorker Worker({"churn", strPath, std::to_string(ROUNDS), std::to_string(FILE_COUNT)}, strWorkerEnv);
    ASSERT_TRUE(Worker.Started());
    int nLastSaved = 0;
    int nViews = 0;
    bool bEnded = false;
    while (!bEnded)
    {
        for (const std::string& strLine : Worker.ReadyLines(&bEnded))
            ASSERT_EQ(sscanf(strLine.c_str(), "saved %d", &nLastSaved), 1) << strLine;
        int nAtLeast = nLastSaved;
        XPackage Reader(OpenReader(strPath));
        if (!Reader)
        {
            // Only before the writer has created the package.
            ASSERT_EQ(errno, ENOENT);
            ASSERT_EQ(nAtLeast, 0);
            continue;
        }
        ++nViews;
        XSnapshot Files = Snapshot(Reader.Get());
        if (Files.empty())
        {
            ASSERT_EQ(nAtLeast, 0);
            continue;
        }
        // Every view is one whole save: all files at its round, the
        // round's removed file absent.
        int nRound = (int)PkVersionOf(Files.begin()->second.uStamp);
        ASSERT_GE(nRound, nAtLeast);
        ASSERT_LE(nRound, ROUNDS);
        XSnapshot Expected;
        for (int i = 0; i < FILE_COUNT; ++i)
            if (i != nRound % FILE_COUNT)
                Expected[PkName(i)] = Version(i, (uint64_t)nRound);
        ASSERT_EQ(Files, Expected) << Describe(Files);
    }
    EXPECT_EQ(Worker.Wait(), 0);  // every save of the writer succeeded
    EXPECT_EQ(nLastSaved, ROUNDS);
    EXPECT_GT(nViews, 0);
}

TEST_F(PackageTest, ReadOnlyViewsBesideARunningWriterSeeWholeSaves)
{
    ViewsBesideARunningWriter(m_Dir, "");
}

// The writer's disk seems short of room for a copy: its compactions move
// files within the data file, never under a view.
TEST_F(PackageTest, ReadOnlyViewsBesideAWriterCompactingInPlaceSeeWholeSaves)
{
    ViewsBesideARunningWriter(m_Dir, "QZ_PACKAGE_FREE_SPACE=65536");
    EXPECT_FALSE(fs::exists(m_Dir.File("package.idx.2.dat")));
    EXPECT_LT(fs::file_size(m_Dir.File("package.idx.1.dat")), 8u << 20) << "compacted in place";
}

TEST_F(PackageTest, QueryInterfaceFailsAndReleaseCounts)
{
    std::string strPath = m_Dir.File("package.idx");
    IFilePackage* piPackage = OpenWriter(strPath);
    ASSERT_NE(piPackage, nullptr);
    GUID Unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    void* pvObject = &Unknown;
    EXPECT_EQ(piPackage->QueryInterface(Unknown, &pvObject), -1);
    EXPECT_EQ(pvObject, nullptr);
    EXPECT_EQ(piPackage->AddRef(), 2u);
    EXPECT_EQ(piPackage->Release(), 1u);
    // The one extension it answers to counts as a reference.
    IQZPackageSave* piSave = nullptr;
    EXPECT_EQ(piPackage->QueryInterface(QZ_IID_PACKAGE_SAVE, (void**)&piSave), 0);
    ASSERT_NE(piSave, nullptr);
    EXPECT_EQ(piSave->Release(), 1u);
    EXPECT_EQ(piPackage->QueryInterface(QZ_IID_PACKAGE_SAVE, nullptr), -1);
    ASSERT_TRUE(Write(piPackage, QZW("unsaved"), 1, Bytes("x")));
    EXPECT_EQ(piPackage->Release(), 0u);
    // Released, it no longer holds the package, and it did not save.
    XPackage Reader(OpenReader(strPath));
    ASSERT_TRUE(Reader);
    EXPECT_TRUE(List(Reader.Get()).empty());
    XPackage Writer(OpenWriter(strPath));
    EXPECT_TRUE(Writer);
}

// ------------------------------------------------- files written in pieces
// The package's second interface; it shares the package's reference count.
IFilePackageStream* StreamsOf(IFilePackage* piPackage)
{
    void* pvStreams = nullptr;
    if (piPackage->QueryInterface(IID_IFilePackageStream, &pvStreams) != 0)
        return nullptr;
    // The package holds the reference the query added; its own release
    // ends both.
    piPackage->Release();
    // The caller does not own this pointer and must not release it. It is good while the package
    // lives; a package opened anew needs a new query.
    return (IFilePackageStream*)pvStreams;
}

// Streams Data in pieces of uPiece bytes; the open handle, or 0 when a call
// failed.
int StreamPieces(IFilePackageStream* piStreams, const XWString& strName, uint64_t uStamp,
                 const std::vector<unsigned char>& Data, size_t uPiece)
{
    // The length is fixed here, before the first byte: more bytes than this make the append fail,
    // and fewer make the commit fail.
    int nStream = piStreams->BeginFile(strName.c_str(), uStamp, (unsigned int)Data.size());
    if (!nStream)
        return 0;
    // The last piece takes what is left: 300001 bytes in pieces of 4099 are 73 full pieces and one
    // of 774. For an empty file the loop does not run, and the stream can be committed as it is.
    for (size_t uAt = 0; uAt < Data.size(); uAt += uPiece)
    {
        size_t uSize = std::min(uPiece, Data.size() - uAt);
        // No abort is needed here, as a failed append ends the stream by itself.
        if (!piStreams->AppendFileData(nStream, Data.data() + uAt, (unsigned int)uSize))
            return 0;
    }
    return nStream;
}

// Looks at the data file of the first generation, so it suits a package that has not been
// compacted yet.
uint64_t DataFileSize(const XTempDir& Dir)
{
    return fs::file_size(Dir.File("package.idx.1.dat"));
}

TEST_F(PackageTest, StreamInterfaceIsFoundByItsIdentifierAndSharesTheCount)
{
    XPackage Package(OpenWriter(m_Dir.File("package.idx")));
    ASSERT_TRUE(Package);
    void* pvStreams = nullptr;
    // Creation gave the first reference and this query adds the second, so the AddRef below must
    // return 3, whichever of the two interfaces is asked.
    ASSERT_EQ(Package->QueryInterface(IID_IFilePackageStream, &pvStreams), 0);
    ASSERT_NE(pvStreams, nullptr);
    IFilePackageStream* piStreams = (IFilePackageStream*)pvStreams;
    // One count for both interfaces: the query's reference, then ours.
    EXPECT_EQ(Package->AddRef(), 3u);
    EXPECT_EQ(piStreams->Release(), 2u);
    void* pvAgain = nullptr;
    // A query through the second interface gives the same pointer and raises the count to 3 again.
    // The two releases below bring it to 1, the reference that XPackage gives back.
    ASSERT_EQ(piStreams->QueryInterface(IID_IFilePackageStream, &pvAgain), 0);
    EXPECT_EQ(pvAgain, pvStreams);
    EXPECT_EQ(piStreams->Release(), 2u);
    EXPECT_EQ(piStreams->Release(), 1u);
    EXPECT_EQ(Package->QueryInterface(IID_IFilePackageStream, nullptr), -1);
}

TEST_F(PackageTest, StreamedFileStaysHiddenUntilCommitWhileTheOldOneStaysReadable)
{
    std::string strPath = m_Dir.File("package.idx");
    std::vector<unsigned char> Old = Pattern(70000, 1);
    std::vector<unsigned char> New = Pattern(1500000, 2);
    std::vector<unsigned char> Fresh = Pattern(300001, 3);
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    IFilePackageStream* piStreams = StreamsOf(Package.Get());
    ASSERT_NE(piStreams, nullptr);
    ASSERT_TRUE(Write(Package.Get(), QZW("dir/big.bin"), 1, Old));
    ASSERT_TRUE(Package->SavePackage());
    int nIndex = Package->FindFile(QZW("dir/big.bin"));
    XSnapshot Before = Snapshot(Package.Get());

    int nReplace = StreamPieces(piStreams, QZW("dir/big.bin"), 0xA500000000000002ull, New, 65536);
    int nFresh = StreamPieces(piStreams, QZW("dir\\fresh.bin"), 3, Fresh, 4099);
    ASSERT_NE(nReplace, 0);
    ASSERT_NE(nFresh, 0);
    EXPECT_NE(nReplace, nFresh);
    // Both written, neither committed: the package looks as before, and so
    // does a read-only view after a save.
    EXPECT_EQ(Snapshot(Package.Get()), Before);
    EXPECT_EQ(Package->FindFile(QZW("dir/fresh.bin")), -1);
    ASSERT_TRUE(Write(Package.Get(), QZW("other"), 4, Bytes("other")));
    ASSERT_TRUE(Package->SavePackage());
    {
        XPackage Reader(OpenReader(strPath));
        ASSERT_TRUE(Reader);
        XSnapshot Expected = Before;
        Expected[QZW("other")] = {4, Bytes("other")};
        EXPECT_EQ(Snapshot(Reader.Get()), Expected);
    }

    unsigned int uCrc = 0;
    ASSERT_TRUE(piStreams->GetFileCrc(nReplace, &uCrc));
    EXPECT_EQ(uCrc, (unsigned int)crc32(0, New.data(), (uInt)New.size()));
    ASSERT_TRUE(piStreams->CommitFile(nReplace));
    ASSERT_TRUE(piStreams->CommitFile(nFresh));
    // The replaced file keeps its index; the new one has the name as begun.
    EXPECT_EQ(Package->FindFile(QZW("dir/big.bin")), nIndex);
    XSnapshot Expected = {{QZW("dir/big.bin"), {0xA500000000000002ull, New}},
                          {QZW("other"), {4, Bytes("other")}},
                          {QZW("dir\\fresh.bin"), {3, Fresh}}};
    EXPECT_EQ(Snapshot(Package.Get()), Expected);
    // A committed stream is ended.
    errno = 0;
    EXPECT_FALSE(piStreams->AppendFileData(nReplace, "x", 1));
    EXPECT_EQ(errno, EBADF);

    // Both commits came after the last save: the reopening replays them,
    // one of them naming a place that the save's manifest covers.
    ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
    EXPECT_EQ(Snapshot(Package.Get()), Expected);
    ASSERT_TRUE(Package->SavePackage());
    Package.Reset();
    XPackage Reader(OpenReader(strPath));
    ASSERT_TRUE(Reader);
    EXPECT_EQ(Snapshot(Reader.Get()), Expected);
}

TEST_F(PackageTest, StreamThatDoesNotCommitLeavesNothingBehind)
{
    enum EEnd
    {
        ABORTED,
        APPENDED_PAST_THE_LENGTH,
        COMMITTED_SHORT,
        BEGIN_FAILS,
        APPEND_FAILS,
        COMMIT_FAILS,
        PACKAGE_RELEASED,
    };
    const char* s_pszNames[] = {"aborted",     "appended past the length", "committed short", "begin fails",
                                "append fails", "commit fails",            "package released"};
    const size_t LENGTH = 600000;
    const size_t PIECE = 100000;
    for (EEnd eEnd : {ABORTED, APPENDED_PAST_THE_LENGTH, COMMITTED_SHORT, BEGIN_FAILS, APPEND_FAILS, COMMIT_FAILS,
                      PACKAGE_RELEASED})
    {
        for (bool bSavedBetween : {false, true})
        {
            SCOPED_TRACE(testing::Message() << s_pszNames[eEnd] << (bSavedBetween ? ", saved between" : ""));
            XTempDir Dir;
            std::string strPath = Dir.File("package.idx");
            std::vector<unsigned char> Data = Pattern(LENGTH, 7);
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package);
            IFilePackageStream* piStreams = StreamsOf(Package.Get());
            ASSERT_NE(piStreams, nullptr);
            ASSERT_TRUE(Write(Package.Get(), QZW("f"), 1, Bytes("old f")));
            ASSERT_TRUE(Package->SavePackage());
            XSnapshot Saved = Snapshot(Package.Get());
            uint64_t uSizeBefore = DataFileSize(Dir);

            // A save while the stream is open covers its place; the
            // package changed before, so that the save writes.
            if (bSavedBetween)
            {
                ASSERT_TRUE(Write(Package.Get(), QZW("g"), 3, Bytes("g")));
                Saved[QZW("g")] = {3, Bytes("g")};
            }
            if (eEnd == BEGIN_FAILS)
                QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, ENOSPC, 0);
            errno = 0;
            int nStream = piStreams->BeginFile(QZW("f"), 2, (unsigned int)LENGTH);
            if (eEnd == BEGIN_FAILS)
            {
                EXPECT_EQ(nStream, 0);
                EXPECT_EQ(errno, ENOSPC);
                QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
            }
            else
            {
                ASSERT_NE(nStream, 0);
                if (bSavedBetween)
                {
                    ASSERT_TRUE(Package->SavePackage());
                }
                size_t uPieces = eEnd == COMMITTED_SHORT ? LENGTH / PIECE - 1 : LENGTH / PIECE;
                if (eEnd == APPEND_FAILS)
                    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, EIO, 2);
                int bAppended = 1;
                for (size_t i = 0; i < uPieces && bAppended; ++i)
                    bAppended = piStreams->AppendFileData(nStream, Data.data() + i * PIECE, (unsigned int)PIECE);
                if (eEnd == APPEND_FAILS)
                {
                    EXPECT_FALSE(bAppended);
                    EXPECT_EQ(errno, EIO);
                    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
                }
                else
                    ASSERT_TRUE(bAppended);
                errno = 0;
                switch (eEnd)
                {
                case ABORTED:
                    EXPECT_TRUE(piStreams->AbortFile(nStream));
                    break;
                case APPENDED_PAST_THE_LENGTH:
                    EXPECT_FALSE(piStreams->AppendFileData(nStream, "x", 1));
                    EXPECT_EQ(errno, EINVAL);
                    break;
                case COMMITTED_SHORT:
                    EXPECT_FALSE(piStreams->CommitFile(nStream));
                    EXPECT_EQ(errno, EINVAL);
                    break;
                case COMMIT_FAILS:
                    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, ENOSPC, 0);
                    EXPECT_FALSE(piStreams->CommitFile(nStream));
                    EXPECT_EQ(errno, ENOSPC);
                    QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
                    break;
                default:
                    break;
                }
                if (eEnd != PACKAGE_RELEASED)
                {
                    // Ended: the handle is gone.
                    errno = 0;
                    EXPECT_FALSE(piStreams->AbortFile(nStream));
                    EXPECT_EQ(errno, EBADF);
                }
            }
            if (eEnd != PACKAGE_RELEASED)
            {
                EXPECT_EQ(Snapshot(Package.Get()), Saved);
                // Nothing covered the place: it is cut off at once.
                if (!bSavedBetween)
                {
                    EXPECT_EQ(DataFileSize(Dir), uSizeBefore);
                }
                ASSERT_TRUE(Write(Package.Get(), QZW("h"), 5, Bytes("after")));
                Saved[QZW("h")] = {5, Bytes("after")};
            }
            // Released as a crash would: no save.
            ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
            EXPECT_EQ(Snapshot(Package.Get()), Saved);
            if (eEnd == PACKAGE_RELEASED && !bSavedBetween)
            {
                EXPECT_EQ(DataFileSize(Dir), uSizeBefore);
            }
        }
    }
}

TEST_F(PackageTest, StreamsBesideOtherWritesReplayInCommitOrder)
{
    std::string strPath = m_Dir.File("package.idx");
    std::vector<unsigned char> A1 = Pattern(400000, 11);
    std::vector<unsigned char> B1 = Pattern(250000, 12);
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    IFilePackageStream* piStreams = StreamsOf(Package.Get());
    ASSERT_NE(piStreams, nullptr);
    // A stream of "a" begins; a whole write of "a" comes in between and is
    // replaced by the commit; "b" is removed after its stream committed;
    // an aborted stream lies between records that count.
    int nA = StreamPieces(piStreams, QZW("a"), 1, A1, 30000);
    ASSERT_NE(nA, 0);
    ASSERT_TRUE(Write(Package.Get(), QZW("a"), 2, Bytes("whole a")));
    int nAborted = StreamPieces(piStreams, QZW("c"), 3, Pattern(200000, 13), 50000);
    ASSERT_NE(nAborted, 0);
    int nB = StreamPieces(piStreams, QZW("b"), 4, B1, 70000);
    ASSERT_NE(nB, 0);
    ASSERT_TRUE(piStreams->CommitFile(nB));
    EXPECT_EQ(Package->FindFile(QZW("c")), -1);
    ASSERT_TRUE(piStreams->AbortFile(nAborted));
    ASSERT_TRUE(Package->RemoveFile(QZW("b")));
    ASSERT_TRUE(piStreams->CommitFile(nA));
    ASSERT_TRUE(Write(Package.Get(), QZW("d"), 5, Bytes("d")));
    XSnapshot Expected = {{QZW("a"), {1, A1}}, {QZW("d"), {5, Bytes("d")}}};
    EXPECT_EQ(Snapshot(Package.Get()), Expected);
    for (int nRound = 0; nRound < 2; ++nRound)
    {
        // Replayed, then saved and read again.
        ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
        EXPECT_EQ(Snapshot(Package.Get()), Expected);
        ASSERT_TRUE(Package->SavePackage());
    }
}

TEST_F(PackageTest, ReplayEndsAtACommitWhosePlaceDidNotReachTheDisk)
{
    std::string strPath = m_Dir.File("package.idx");
    std::vector<unsigned char> Data = Pattern(100000, 21);
    {
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        IFilePackageStream* piStreams = StreamsOf(Package.Get());
        ASSERT_NE(piStreams, nullptr);
        ASSERT_TRUE(Write(Package.Get(), QZW("a"), 1, Bytes("saved")));
        ASSERT_TRUE(Package->SavePackage());
        int nStream = StreamPieces(piStreams, QZW("s"), 2, Data, 8192);
        ASSERT_NE(nStream, 0);
        ASSERT_TRUE(piStreams->CommitFile(nStream));
        ASSERT_TRUE(Write(Package.Get(), QZW("later"), 3, Bytes("later")));
    }
    // The place of "s" starts at the saved end: its content begins after a
    // 48-byte header and one code unit of name. A byte of it lost, as a
    // power cut can lose a page of an unflushed file, fails its commit and
    // everything after it.
    std::string strData = m_Dir.File("package.idx.1.dat");
    uintmax_t uAt = 48 + 2 + 5 + 48 + 2 + 5000;
    {
        std::fstream File(strData, std::ios::in | std::ios::out | std::ios::binary);
        File.seekg((std::streamoff)uAt);
        char c = (char)File.get();
        File.seekp((std::streamoff)uAt);
        File.put((char)(c ^ 0x01));
    }
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    EXPECT_EQ(Snapshot(Package.Get()), (XSnapshot{{QZW("a"), {1, Bytes("saved")}}}));
    // The package goes on from there.
    ASSERT_TRUE(Write(Package.Get(), QZW("b"), 4, Bytes("b")));
    ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
    EXPECT_EQ(Snapshot(Package.Get()), (XSnapshot{{QZW("a"), {1, Bytes("saved")}}, {QZW("b"), {4, Bytes("b")}}}));
}

TEST_F(PackageTest, StreamArgumentsAndStatesFailWithErrno)
{
    std::string strPath = m_Dir.File("package.idx");
    {
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        IFilePackageStream* piStreams = StreamsOf(Package.Get());
        ASSERT_NE(piStreams, nullptr);
        // One unit more than a name can have: its length is stored in 16 bits, which end at 65535.
        XWString strLong(65536, QZW('n'));
        struct
        {
            const QZWCHAR* pszName;
            int nErrno;
        } Names[] = {{nullptr, EINVAL}, {QZW(""), EINVAL}, {strLong.c_str(), ENAMETOOLONG}};
        for (const auto& Case : Names)
        {
            errno = 0;
            EXPECT_EQ(piStreams->BeginFile(Case.pszName, 1, 10), 0);
            EXPECT_EQ(errno, Case.nErrno);
        }
        unsigned int uCrc = 0;
        // 0 is what a failed BeginFile returns, so a caller that passes it on unchecked must get
        // an error too.
        for (int nHandle : {0, -1, 12345})
        {
            errno = 0;
            EXPECT_FALSE(piStreams->AppendFileData(nHandle, "x", 1));
            EXPECT_EQ(errno, EBADF);
            EXPECT_FALSE(piStreams->GetFileCrc(nHandle, &uCrc));
            EXPECT_FALSE(piStreams->CommitFile(nHandle));
            EXPECT_FALSE(piStreams->AbortFile(nHandle));
            EXPECT_EQ(errno, EBADF);
        }
        // An empty file, and a null piece of no bytes.
        int nEmpty = piStreams->BeginFile(QZW("empty"), 9, 0);
        ASSERT_NE(nEmpty, 0);
        EXPECT_TRUE(piStreams->AppendFileData(nEmpty, nullptr, 0));
        ASSERT_TRUE(piStreams->GetFileCrc(nEmpty, &uCrc));
        // The CRC of no bytes is its starting value 0.
        EXPECT_EQ(uCrc, 0u);
        int bOk = 1;
        errno = 1234;
        bOk = piStreams->CommitFile(nEmpty);
        EXPECT_TRUE(bOk);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(Snapshot(Package.Get()), (XSnapshot{{QZW("empty"), {9, {}}}}));
        // A null piece with bytes ends the stream.
        int nStream = piStreams->BeginFile(QZW("x"), 1, 10);
        ASSERT_NE(nStream, 0);
        errno = 0;
        EXPECT_FALSE(piStreams->AppendFileData(nStream, nullptr, 3));
        EXPECT_EQ(errno, EINVAL);
        // The failed append has already ended the stream, so there is nothing left to abort.
        EXPECT_FALSE(piStreams->AbortFile(nStream));
        ASSERT_TRUE(Package->SavePackage());
    }
    // A view has the interface but writes nothing.
    XPackage Reader(OpenReader(strPath));
    ASSERT_TRUE(Reader);
    IFilePackageStream* piStreams = StreamsOf(Reader.Get());
    ASSERT_NE(piStreams, nullptr);
    errno = 0;
    EXPECT_EQ(piStreams->BeginFile(QZW("y"), 1, 1), 0);
    EXPECT_EQ(errno, EROFS);
    // So does a package that is not open.
    XPackage Closed(CreateFilePackInterface());
    ASSERT_TRUE(Closed);
    piStreams = StreamsOf(Closed.Get());
    ASSERT_NE(piStreams, nullptr);
    errno = 0;
    EXPECT_EQ(piStreams->BeginFile(QZW("y"), 1, 1), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(PackageTest, StreamingAgainAndAgainKeepsTheDiskUseBounded)
{
    // Half of the rounds abort behind a write, so their places stay as dead
    // space until a compaction; a save while a stream is open does not
    // compact.
    std::string strPath = m_Dir.File("package.idx");
    std::vector<unsigned char> Data(300 * 1024);
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    IFilePackageStream* piStreams = StreamsOf(Package.Get());
    ASSERT_NE(piStreams, nullptr);
    uint64_t uLargest = 0;
    for (int i = 0; i < 120; ++i)
    {
        std::fill(Data.begin(), Data.end(), (unsigned char)i);
        int nStream = StreamPieces(piStreams, QZW("streamed"), (uint64_t)i, Data, 65536);
        ASSERT_NE(nStream, 0);
        ASSERT_TRUE(Write(Package.Get(), QZW("small"), (uint64_t)i, Bytes("small")));
        ASSERT_TRUE(Package->SavePackage());
        if (i % 2)
            ASSERT_TRUE(piStreams->AbortFile(nStream));
        else
            ASSERT_TRUE(piStreams->CommitFile(nStream));
        ASSERT_TRUE(Package->SavePackage());
        uLargest = std::max(uLargest, m_Dir.TotalSize());
        // The manifest, its journal, one data file and the lock file.
        ASSERT_LE(m_Dir.Names().size(), 4u) << testing::PrintToString(m_Dir.Names());
    }
    EXPECT_LT(uLargest, 4u * 1024 * 1024);
    Package.Reset();
    Package.Reset(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    std::fill(Data.begin(), Data.end(), (unsigned char)118);
    EXPECT_EQ(Snapshot(Package.Get()), (XSnapshot{{QZW("streamed"), {118, Data}}, {QZW("small"), {119, Bytes("small")}}}));
}

// An aborted stream whose place a save already covers stays as dead space:
// cutting it off would leave the data file shorter than the saved state
// says, and the next open would take the package for damaged.
TEST_F(PackageTest, AStreamAbortedAfterASaveCoveredItsPlaceIsNotCutOff)
{
    std::string strPath = m_Dir.File("package.idx");
    std::vector<unsigned char> Data(100 * 1024, 7);
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    IFilePackageStream* piStreams = StreamsOf(Package.Get());
    ASSERT_NE(piStreams, nullptr);
    ASSERT_TRUE(Write(Package.Get(), QZW("kept"), 1, Bytes("kept")));
    int nStream = StreamPieces(piStreams, QZW("streamed"), 2, Data, 65536);
    ASSERT_NE(nStream, 0);
    ASSERT_TRUE(Package->SavePackage());
    ASSERT_TRUE(piStreams->AbortFile(nStream));
    ASSERT_TRUE(Write(Package.Get(), QZW("after"), 3, Bytes("after")));
    ASSERT_TRUE(Package->SavePackage());
    Package.Reset();

    Package.Reset(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    EXPECT_EQ(Snapshot(Package.Get()), (XSnapshot{{QZW("kept"), {1, Bytes("kept")}}, {QZW("after"), {3, Bytes("after")}}}));
    for (const std::string& strName : m_Dir.Names())
        EXPECT_EQ(strName.find("damaged"), std::string::npos) << strName;
}

// Whether the data files of the folder can give back the space of a range.
bool DiscardWorksIn(const XTempDir& Dir)
{
    XWString strName = Widen(Dir.File("discard.probe"));
    XOS_FILE hFile = XOsFileOpen(strName.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE);
    if (hFile == XOS_INVALID_FILE)
        return false;
    XOsFileChunk Chunk;
    std::vector<unsigned char> Data(8192, 1);
    Chunk.pvData = Data.data();
    Chunk.uSize = Data.size();
    bool bWorks = XOsFileWriteAt(hFile, &Chunk, 1, 0) && XOsFileDiscard(hFile, 0, 4096);
    XOsFileClose(hFile);
    XOsFileRemove(strName.c_str());
    return bWorks;
}

// A stream that ends without its commit while a record lies behind its
// place cannot be cut off; its bytes are given back at once, so the data
// file no longer holds them and no later save flushes them (a game that
// exits while a large body streams would wait for all of it to reach the
// disk). The record behind, and every saved file, stay whole.
TEST_F(PackageTest, AStreamEndedBehindARecordGivesItsBytesBack)
{
    enum EEnd
    {
        ABORTED,
        APPENDED_PAST_THE_LENGTH,
        APPEND_FAILS,
    };
    const char* s_pszNames[] = {"aborted", "appended past the length", "append fails"};
    const size_t PIECE = 65536;
    const size_t PIECES = 8;
    const bool bDiscards = DiscardWorksIn(m_Dir);
    for (EEnd eEnd : {ABORTED, APPENDED_PAST_THE_LENGTH, APPEND_FAILS})
    {
        for (bool bSavedBetween : {false, true})
        {
            SCOPED_TRACE(testing::Message() << s_pszNames[eEnd] << (bSavedBetween ? ", saved between" : ""));
            XTempDir Dir;
            std::string strPath = Dir.File("package.idx");
            std::vector<unsigned char> Data = Pattern(PIECE * PIECES, 31);
            XPackage Package(OpenWriter(strPath));
            ASSERT_TRUE(Package);
            IFilePackageStream* piStreams = StreamsOf(Package.Get());
            ASSERT_NE(piStreams, nullptr);
            ASSERT_TRUE(Write(Package.Get(), QZW("kept"), 1, Bytes("kept")));
            ASSERT_TRUE(Package->SavePackage());

            int nStream = piStreams->BeginFile(QZW("big"), 2, (unsigned int)Data.size());
            ASSERT_NE(nStream, 0);
            size_t uPieces = eEnd == APPEND_FAILS ? PIECES - 1 : PIECES;
            for (size_t i = 0; i < uPieces; ++i)
            {
                ASSERT_TRUE(piStreams->AppendFileData(nStream, Data.data() + i * PIECE, (unsigned int)PIECE));
                // A small file arrives while the body streams: its record
                // goes behind the place's whole length.
                if (i == 1)
                {
                    ASSERT_TRUE(Write(Package.Get(), QZW("small"), 3, Bytes("small file")));
                    if (bSavedBetween)
                    {
                        ASSERT_TRUE(Package->SavePackage());
                    }
                }
            }
            uint64_t uSizeBefore = DataFileSize(Dir);
            errno = 0;
            switch (eEnd)
            {
            case ABORTED:
                EXPECT_TRUE(piStreams->AbortFile(nStream));
                break;
            case APPENDED_PAST_THE_LENGTH:
                EXPECT_FALSE(piStreams->AppendFileData(nStream, "x", 1));
                EXPECT_EQ(errno, EINVAL);
                break;
            case APPEND_FAILS:
                // Half of the last piece reaches the file before the failure.
                QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, EIO, 0);
                EXPECT_FALSE(piStreams->AppendFileData(nStream, Data.data() + uPieces * PIECE, (unsigned int)PIECE));
                EXPECT_EQ(errno, EIO);
                QZ_SetPackageFault(QZ_PACKAGE_FAULT_WRITE, 0, 0);
                break;
            }
            EXPECT_EQ(DataFileSize(Dir), uSizeBefore) << "the record behind stays where it is";
            XSnapshot Expected{{QZW("kept"), {1, Bytes("kept")}}, {QZW("small"), {3, Bytes("small file")}}};
            EXPECT_EQ(Snapshot(Package.Get()), Expected);

            if (bDiscards)
            {
                std::ifstream File(Dir.File("package.idx.1.dat"), std::ios::binary);
                std::vector<unsigned char> OnDisk((std::istreambuf_iterator<char>(File)),
                                                  std::istreambuf_iterator<char>());
                ASSERT_EQ(OnDisk.size(), uSizeBefore);
                // Halves: the failed append's half piece is gone too.
                for (size_t uAt = 0; uAt < Data.size(); uAt += PIECE / 2)
                {
                    EXPECT_EQ(std::search(OnDisk.begin(), OnDisk.end(), Data.begin() + (ptrdiff_t)uAt,
                                          Data.begin() + (ptrdiff_t)(uAt + PIECE / 2)),
                              OnDisk.end())
                        << "the stream's bytes at " << uAt << " are still in the data file";
                }
            }

            // Saved and reopened, and reopened after a kill that follows
            // another write: whole, nothing set aside.
            ASSERT_TRUE(Package->SavePackage());
            ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
            EXPECT_EQ(Snapshot(Package.Get()), Expected);
            ASSERT_TRUE(Write(Package.Get(), QZW("later"), 4, Bytes("later")));
            Expected[QZW("later")] = {4, Bytes("later")};
            ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
            EXPECT_EQ(Snapshot(Package.Get()), Expected);
            for (const std::string& strName : Dir.Names())
                EXPECT_EQ(strName.find("damaged"), std::string::npos) << strName;
        }
    }
    if (!bDiscards)
        GTEST_SKIP() << "this file system keeps discarded bytes; only the package's state was checked";
}

// A stream's claimed length takes no space before its bytes come: the data
// file grows with the pieces; a save while the place is the last thing in
// the file covers only what lies before it, so the package reopens whole
// after a kill; and a write behind a place that claims more than the file
// can reach ends that stream and takes its room.
TEST_F(PackageTest, AStreamTakesSpaceOnlyAsItsBytesCome)
{
    std::string strPath = m_Dir.File("package.idx");
    std::string strData = m_Dir.File("package.idx.1.dat");
    std::vector<unsigned char> Piece(4096, 9);
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    IFilePackageStream* piStreams = StreamsOf(Package.Get());
    ASSERT_NE(piStreams, nullptr);
    ASSERT_TRUE(Write(Package.Get(), QZW("kept"), 1, Bytes("kept")));
    ASSERT_TRUE(Package->SavePackage());
    uintmax_t uBefore = fs::file_size(strData);

    // Claims 4 GiB - 1.
    int nStream = piStreams->BeginFile(QZW("liar"), 2, 0xFFFFFFFFu);
    ASSERT_NE(nStream, 0);
    EXPECT_EQ(fs::file_size(strData), uBefore + 48 + 2 * 4);
    ASSERT_TRUE(piStreams->AppendFileData(nStream, Piece.data(), (unsigned int)Piece.size()));
    EXPECT_EQ(fs::file_size(strData), uBefore + 48 + 2 * 4 + Piece.size());
    ASSERT_TRUE(Package->SavePackage());
    {
        // What a kill would leave now opens whole, without damage.
        XPackage View(QZ_OpenPackageReadOnly(Widen(strPath).c_str()));
        ASSERT_TRUE(View) << "errno " << errno;
        EXPECT_EQ(Snapshot(View.Get()), (XSnapshot{{QZW("kept"), {1, Bytes("kept")}}}));
    }

    XSnapshot Expected{{QZW("kept"), {1, Bytes("kept")}}};
    {
        // A write behind the claimed place would end past what the file
        // may reach: the stream ends, and the write goes in its room.
        XTestFileSizeLimit Limit(64u << 20);
        if (Limit.Supported())
        {
            ASSERT_TRUE(Write(Package.Get(), QZW("behind"), 3, Bytes("behind")));
            EXPECT_LT(fs::file_size(strData), uBefore + 65536u);
            errno = 0;
            EXPECT_FALSE(piStreams->AppendFileData(nStream, Piece.data(), (unsigned int)Piece.size()));
            EXPECT_EQ(errno, EBADF);
            ASSERT_TRUE(Package->SavePackage());
            Expected[QZW("behind")] = {3, Bytes("behind")};
        }
    }
    Package.Reset();

    Package.Reset(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    EXPECT_EQ(Snapshot(Package.Get()), Expected);
    for (const std::string& strName : m_Dir.Names())
        EXPECT_EQ(strName.find("damaged"), std::string::npos) << strName;
}

// The journal of one run of the crash writer: every operation that began,
// and whether it returned.
struct XJournalOp
{
    char cKind;  // 'W' write, 'R' remove, 'S' save
    int nId;
    uint64_t uVersion;
    // True once the operation has returned. One cut off by the kill stays false and may or may not
    // have taken effect.
    bool bEnded;
};

// A line holds a phase, a kind, an id and a version: B W 3 1000001 begins a write of file 3. A
// line with another phase ends the operation begun last, which takes for granted that the writer
// runs one at a time.
std::vector<XJournalOp> ReadJournal(const std::string& strPath)
{
    std::vector<XJournalOp> Ops;
    std::ifstream File(strPath);
    std::string strLine;
    while (std::getline(File, strLine))
    {
        char cPhase = 0;
        char cKind = 0;
        int nId = 0;
        unsigned long long ullVersion = 0;
        if (sscanf(strLine.c_str(), "%c %c %d %llu", &cPhase, &cKind, &nId, &ullVersion) != 4)
            break;  // a line cut by the kill
        if (cPhase == 'B')
            Ops.push_back({cKind, nId, ullVersion, false});
        else if (!Ops.empty())
            Ops.back().bEnded = true;
    }
    return Ops;
}

// Kills the crash writer nKills times at random moments, reopening the
// package after each kill.
void KillAndReopen(const XTempDir& Dir, int nKills, unsigned int uSeed, bool bStreams,
                   const std::string& strWorkerEnv = "")
{
    std::string strPath = Dir.File("package.idx");
    std::string strJournal = Dir.File("journal.txt");
    std::mt19937 Random(uSeed);
    std::map<int, uint64_t> State;  // id -> version: what the package holds now
    int nSavesSeen = 0;
    for (int nRound = 0; nRound < nKills; ++nRound)
    {
        SCOPED_TRACE(testing::Message() << "round " << nRound);
        uint64_t uBaseVersion = (uint64_t)(nRound + 1) * 1000000;
        {
            std::vector<std::string> Args = {"crash", strPath, strJournal, std::to_string(uBaseVersion),
                                             std::to_string(Random())};
            if (bStreams)
                Args.push_back("streams");
            XWorker Worker(Args, strWorkerEnv);
            ASSERT_TRUE(Worker.Started());
            std::string strLine;
            ASSERT_TRUE(Worker.ReadLine(&strLine));
            ASSERT_EQ(strLine, "ready");
            std::this_thread::sleep_for(std::chrono::microseconds(Random() % 25000));
            Worker.Kill();
            int nExitCode = Worker.Wait();
            ASSERT_EQ(nExitCode, -1) << "the writer ended by itself with exit code " << nExitCode;
        }

        // The states the package may hold: the one it started from after
        // each prefix of the operations that began, no shorter than the
        // last save that returned.
        std::vector<XJournalOp> Ops = ReadJournal(strJournal);
        std::vector<std::map<int, uint64_t>> States = {State};
        size_t uShortest = 0;
        for (const XJournalOp& Op : Ops)
        {
            if (Op.cKind == 'S')
            {
                if (Op.bEnded)
                {
                    uShortest = States.size() - 1;
                    ++nSavesSeen;
                }
                continue;
            }
            std::map<int, uint64_t> Next = States.back();
            if (Op.cKind == 'W')
                Next[Op.nId] = Op.uVersion;
            else
                Next.erase(Op.nId);
            States.push_back(Next);
        }

        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package) << "errno " << errno;
        std::map<int, uint64_t> Observed;
        for (const XListed& Item : List(Package.Get()))
        {
            int nId = PkIdOf(Item.strName);
            ASSERT_GE(nId, 0) << Narrow(Item.strName);
            uint64_t uVersion = PkVersionOf(Package->GetFileStamp(Item.nIndex));
            ASSERT_TRUE(ReadAll(Package.Get(), Item.nIndex) == Version(nId, uVersion).Data)
                << Narrow(Item.strName) << " does not hold the bytes of version " << uVersion;
            Observed[nId] = uVersion;
        }
        bool bFound = false;
        for (size_t p = uShortest; p < States.size() && !bFound; ++p)
            bFound = States[p] == Observed;
        ASSERT_TRUE(bFound) << "no state after " << uShortest << ".." << States.size() - 1 << " of "
                            << Ops.size() << " operations matches";
        State = Observed;
    }
    EXPECT_GT(nSavesSeen, 0);
}

// A stream that never committed and whose place ends the data file stays
// as an unfinished file: invisible, and taken up again by ResumeFile under
// the same name and stamp, with its bytes read back for the CRC. Under
// another stamp, behind a later record, or with every byte there, it is
// dropped as before.
TEST_F(PackageTest, AnUnfinishedStreamIsKeptAcrossAReopenForTheSameFile)
{
    enum EEnd
    {
        KILLED,
        KILLED_AFTER_A_SAVE,
        PARKED,
        ANOTHER_STAMP,
        A_WRITE_BEHIND,
        EVERY_BYTE_THERE,
        BEGUN_AGAIN,
    };
    struct XCase
    {
        EEnd eEnd;
        const char* pszName;
        bool bKept;
    };
    const XCase Cases[] = {
        {KILLED, "killed", true},
        {KILLED_AFTER_A_SAVE, "killed after a save", true},
        {PARKED, "parked and released", true},
        {ANOTHER_STAMP, "resumed under another stamp", false},
        {A_WRITE_BEHIND, "a write behind it", false},
        {EVERY_BYTE_THERE, "every byte there, no commit", false},
        {BEGUN_AGAIN, "begun again", false},
    };
    const size_t LENGTH = 600000;
    const size_t PIECE = 100000;
    for (const XCase& Case : Cases)
    {
        SCOPED_TRACE(Case.pszName);
        XTempDir Dir;
        std::string strPath = Dir.File("package.idx");
        std::vector<unsigned char> Data = Pattern(LENGTH, 11);
        size_t uHave = Case.eEnd == EVERY_BYTE_THERE ? LENGTH : 3 * PIECE;
        XPackage Package(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        IFilePackageStream* piStreams = StreamsOf(Package.Get());
        ASSERT_NE(piStreams, nullptr);
        ASSERT_TRUE(Write(Package.Get(), QZW("kept"), 1, Bytes("kept")));
        ASSERT_TRUE(Package->SavePackage());
        XSnapshot Saved = Snapshot(Package.Get());
        // A change before the stream, so that the save while it is open
        // writes.
        if (Case.eEnd == KILLED_AFTER_A_SAVE)
        {
            ASSERT_TRUE(Write(Package.Get(), QZW("g"), 3, Bytes("g")));
            Saved = Snapshot(Package.Get());
        }
        uint64_t uSizeBefore = DataFileSize(Dir);
        int nStream = piStreams->BeginFile(QZW("dir/f"), 2, (unsigned int)LENGTH);
        ASSERT_NE(nStream, 0);
        for (size_t uAt = 0; uAt < uHave; uAt += PIECE)
            ASSERT_TRUE(piStreams->AppendFileData(nStream, Data.data() + uAt, (unsigned int)PIECE));
        if (Case.eEnd == KILLED_AFTER_A_SAVE)
        {
            ASSERT_TRUE(Package->SavePackage());
            ASSERT_TRUE(piStreams->AppendFileData(nStream, Data.data() + uHave, 1));
            ++uHave;
        }
        if (Case.eEnd == PARKED)
        {
            ASSERT_TRUE(piStreams->ParkFile(nStream));
            errno = 0;
            EXPECT_FALSE(piStreams->AppendFileData(nStream, "x", 1));
            EXPECT_EQ(errno, EBADF);
        }
        if (Case.eEnd == A_WRITE_BEHIND)
        {
            ASSERT_TRUE(Write(Package.Get(), QZW("g"), 3, Bytes("g")));
            ASSERT_TRUE(Package->SavePackage());
            Saved = Snapshot(Package.Get());
        }
        // Released as a crash would: no save.
        Package.Reset();
        Package.Reset(OpenWriter(strPath));
        ASSERT_TRUE(Package);
        piStreams = StreamsOf(Package.Get());
        ASSERT_NE(piStreams, nullptr);
        // Invisible, whatever became of it.
        EXPECT_EQ(Snapshot(Package.Get()), Saved);
        EXPECT_EQ(Package->FindFile(QZW("dir/f")), -1);
        {
            XPackage View(OpenReader(strPath));
            ASSERT_TRUE(View);
            EXPECT_EQ(Snapshot(View.Get()), Saved);
        }
        unsigned int uLength = 0;
        unsigned int uWritten = 0;
        if (Case.eEnd == ANOTHER_STAMP)
        {
            errno = 0;
            EXPECT_EQ(piStreams->ResumeFile(QZW("dir/f"), 3, &uLength, &uWritten), 0);
            EXPECT_EQ(errno, ENOENT);
            // Dropped, and cut off: nothing covered it.
            EXPECT_EQ(DataFileSize(Dir), uSizeBefore);
        }
        if (Case.eEnd == BEGUN_AGAIN)
        {
            int nAgain = piStreams->BeginFile(QZW("dir/f"), 2, (unsigned int)LENGTH);
            ASSERT_NE(nAgain, 0);
            EXPECT_TRUE(piStreams->AbortFile(nAgain));
            EXPECT_EQ(DataFileSize(Dir), uSizeBefore);
        }
        errno = 0;
        // Either separator names it, as FindFile's do.
        nStream = piStreams->ResumeFile(QZW("dir\\f"), 2, &uLength, &uWritten);
        if (!Case.bKept)
        {
            EXPECT_EQ(nStream, 0);
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        ASSERT_NE(nStream, 0) << "errno " << errno;
        EXPECT_EQ(uLength, LENGTH);
        ASSERT_EQ(uWritten, uHave);
        int bDone = 0;
        for (int nStep = 0; nStep < 8 && !bDone; ++nStep)
            ASSERT_TRUE(piStreams->CatchUpCrc(nStream, 128 * 1024, &bDone));
        ASSERT_TRUE(bDone);
        unsigned int uCrc = 0;
        ASSERT_TRUE(piStreams->GetFileCrc(nStream, &uCrc));
        EXPECT_EQ(uCrc, (unsigned int)crc32(0, Data.data(), (uInt)uHave));
        // Taken up: it is no longer there to resume.
        unsigned int uOther = 0;
        EXPECT_EQ(piStreams->ResumeFile(QZW("dir/f"), 2, &uOther, &uOther), 0);
        ASSERT_TRUE(piStreams->AppendFileData(nStream, Data.data() + uHave, (unsigned int)(LENGTH - uHave)));
        ASSERT_TRUE(piStreams->CommitFile(nStream));
        Saved[QZW("dir/f")] = {2, Data};
        EXPECT_EQ(Snapshot(Package.Get()), Saved);
        ASSERT_TRUE(Package->SavePackage());
        ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
        EXPECT_EQ(Snapshot(Package.Get()), Saved);
    }
}

// A resumed stream's bytes are read back in steps of at most the bound the
// caller gives, none by ResumeFile itself; until the last step the CRC,
// appends and the commit wait (EBUSY) and leave the stream as it is, and the
// package serves its stored files between steps.
TEST_F(PackageTest, AResumedStreamIsReadBackInBoundedSteps)
{
    const unsigned int STEP = 256 * 1024;
    const unsigned int LENGTH = 4u << 20;
    const unsigned int HAVE = 3 * STEP + 1000;
    std::string strPath = m_Dir.File("package.idx");
    std::vector<unsigned char> Data = Pattern(LENGTH, 21);
    std::vector<unsigned char> Kept = Pattern(300000, 22);
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    IFilePackageStream* piStreams = StreamsOf(Package.Get());
    ASSERT_NE(piStreams, nullptr);
    ASSERT_TRUE(Write(Package.Get(), QZW("kept"), 1, Kept));
    ASSERT_TRUE(Package->SavePackage());
    int nStream = piStreams->BeginFile(QZW("big"), 2, LENGTH);
    ASSERT_NE(nStream, 0);
    ASSERT_TRUE(piStreams->AppendFileData(nStream, Data.data(), HAVE));
    // Released as a crash would.
    Package.Reset();
    Package.Reset(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    piStreams = StreamsOf(Package.Get());
    ASSERT_NE(piStreams, nullptr);

    unsigned int uLength = 0;
    unsigned int uWritten = 0;
    unsigned long long ullBefore = QZ_GetPackageBytesRead();
    nStream = piStreams->ResumeFile(QZW("big"), 2, &uLength, &uWritten);
    ASSERT_NE(nStream, 0) << "errno " << errno;
    EXPECT_EQ(QZ_GetPackageBytesRead() - ullBefore, 0u);
    ASSERT_EQ(uWritten, HAVE);
    EXPECT_EQ(uLength, LENGTH);

    int bDone = 0;
    int nSteps = 0;
    while (!bDone)
    {
        ASSERT_LT(nSteps, 10);
        unsigned int uCrc = 0;
        errno = 0;
        EXPECT_FALSE(piStreams->GetFileCrc(nStream, &uCrc));
        EXPECT_EQ(errno, EBUSY);
        errno = 0;
        EXPECT_FALSE(piStreams->AppendFileData(nStream, Data.data() + HAVE, 1));
        EXPECT_EQ(errno, EBUSY);
        errno = 0;
        EXPECT_FALSE(piStreams->CommitFile(nStream));
        EXPECT_EQ(errno, EBUSY);
        // Between steps the package serves its files, the unfinished one
        // still invisible.
        EXPECT_EQ(Package->FindFile(QZW("big")), -1);
        EXPECT_EQ(ReadAll(Package.Get(), Package->FindFile(QZW("kept"))), Kept);

        ullBefore = QZ_GetPackageBytesRead();
        ASSERT_TRUE(piStreams->CatchUpCrc(nStream, STEP, &bDone)) << "errno " << errno;
        unsigned long long ullRead = QZ_GetPackageBytesRead() - ullBefore;
        EXPECT_LE(ullRead, STEP);
        EXPECT_GT(ullRead, 0u);
        ++nSteps;
    }
    EXPECT_EQ(nSteps, (int)((HAVE + STEP - 1) / STEP));
    // Done: a further call reads nothing.
    ullBefore = QZ_GetPackageBytesRead();
    bDone = 0;
    ASSERT_TRUE(piStreams->CatchUpCrc(nStream, STEP, &bDone));
    EXPECT_TRUE(bDone);
    EXPECT_EQ(QZ_GetPackageBytesRead() - ullBefore, 0u);

    unsigned int uCrc = 0;
    ASSERT_TRUE(piStreams->GetFileCrc(nStream, &uCrc));
    EXPECT_EQ(uCrc, (unsigned int)crc32(0, Data.data(), HAVE));
    ASSERT_TRUE(piStreams->AppendFileData(nStream, Data.data() + HAVE, LENGTH - HAVE));
    ASSERT_TRUE(piStreams->GetFileCrc(nStream, &uCrc));
    EXPECT_EQ(uCrc, (unsigned int)crc32(0, Data.data(), LENGTH));
    ASSERT_TRUE(piStreams->CommitFile(nStream));
    EXPECT_EQ(ReadAll(Package.Get(), Package->FindFile(QZW("big"))), Data);

    // A stream begun in this session has nothing to read back.
    nStream = piStreams->BeginFile(QZW("fresh"), 1, 10);
    ASSERT_NE(nStream, 0);
    ASSERT_TRUE(piStreams->AppendFileData(nStream, "abc", 3));
    ullBefore = QZ_GetPackageBytesRead();
    bDone = 0;
    ASSERT_TRUE(piStreams->CatchUpCrc(nStream, STEP, &bDone));
    EXPECT_TRUE(bDone);
    EXPECT_EQ(QZ_GetPackageBytesRead() - ullBefore, 0u);
    EXPECT_TRUE(piStreams->AbortFile(nStream));
    errno = 0;
    EXPECT_FALSE(piStreams->CatchUpCrc(nStream, STEP, &bDone));
    EXPECT_EQ(errno, EBADF);
}

// An unfinished file's place is not dead space: it starts no compaction.
// A compaction that other dead space starts drops it, since only stored
// files are copied.
TEST_F(PackageTest, AnUnfinishedStreamStartsNoCompactionAndOneDropsIt)
{
    std::string strPath = m_Dir.File("package.idx");
    std::vector<unsigned char> Data = Pattern(4u << 20, 5);
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    IFilePackageStream* piStreams = StreamsOf(Package.Get());
    ASSERT_NE(piStreams, nullptr);
    ASSERT_TRUE(Write(Package.Get(), QZW("kept"), 1, Bytes("kept")));
    int nStream = piStreams->BeginFile(QZW("big"), 2, (unsigned int)Data.size());
    ASSERT_NE(nStream, 0);
    ASSERT_TRUE(piStreams->AppendFileData(nStream, Data.data(), 3u << 20));
    ASSERT_TRUE(Package->SavePackage());
    Package.Reset();

    Package.Reset(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    piStreams = StreamsOf(Package.Get());
    ASSERT_NE(piStreams, nullptr);
    ASSERT_TRUE(Write(Package.Get(), QZW("small"), 3, Bytes("small")));
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_FALSE(fs::exists(m_Dir.File("package.idx.2.dat")));
    unsigned int uLength = 0;
    unsigned int uWritten = 0;
    nStream = piStreams->ResumeFile(QZW("big"), 2, &uLength, &uWritten);
    ASSERT_NE(nStream, 0) << "errno " << errno;
    EXPECT_EQ(uWritten, 3u << 20);
    ASSERT_TRUE(piStreams->ParkFile(nStream));

    // Dead space of its own: a large file replaced by a small one.
    std::vector<unsigned char> Large = Pattern(2u << 20, 6);
    ASSERT_TRUE(Write(Package.Get(), QZW("small"), 4, Large));
    ASSERT_TRUE(Write(Package.Get(), QZW("small"), 5, Bytes("small again")));
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_TRUE(fs::exists(m_Dir.File("package.idx.2.dat")));
    errno = 0;
    EXPECT_EQ(piStreams->ResumeFile(QZW("big"), 2, &uLength, &uWritten), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Snapshot(Package.Get()),
              (XSnapshot{{QZW("kept"), {1, Bytes("kept")}}, {QZW("small"), {5, Bytes("small again")}}}));
}

// The place of an unfinished file that ends the data file lies behind the
// saved end; a compaction drops it, and the records written after the
// compaction must replay from the new manifest's end (its next sequence is
// the writer's, not the dropped place's).
TEST_F(PackageTest, ACompactionBesideAnUnfinishedFileAtTheEndLosesNoLaterSave)
{
    std::string strPath = m_Dir.File("package.idx");
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    IFilePackageStream* piStreams = StreamsOf(Package.Get());
    ASSERT_TRUE(Write(Package.Get(), QZW("a"), 1, Pattern(3u << 20, 1)));
    ASSERT_TRUE(Package->SavePackage());
    ASSERT_TRUE(Write(Package.Get(), QZW("a"), 2, Bytes("small")));
    int nStream = piStreams->BeginFile(QZW("big"), 2, 4u << 20);
    ASSERT_NE(nStream, 0);
    ASSERT_TRUE(piStreams->AppendFileData(nStream, Pattern(1u << 20, 2).data(), 1u << 20));
    ASSERT_TRUE(piStreams->ParkFile(nStream));
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_TRUE(fs::exists(m_Dir.File("package.idx.2.dat")));
    ASSERT_TRUE(Write(Package.Get(), QZW("c"), 3, Bytes("after")));
    ASSERT_TRUE(Package->SavePackage());
    ASSERT_NO_FATAL_FAILURE(ReopenWriter(&Package, strPath));
    EXPECT_EQ(Snapshot(Package.Get()), (XSnapshot{{QZW("a"), {2, Bytes("small")}}, {QZW("c"), {3, Bytes("after")}}}));
}
// Every package of the process sees this much free space while it lives.
class XFreeSpaceSeen
{
public:
    explicit XFreeSpaceSeen(uint64_t uBytes) { TestSetEnv("QZ_PACKAGE_FREE_SPACE", std::to_string(uBytes).c_str()); }
    ~XFreeSpaceSeen() { TestUnsetEnv("QZ_PACKAGE_FREE_SPACE"); }
};

// The package's files as a crash at this moment would leave them (the
// lock file aside), optionally without the journal.
void CopyPackageFiles(const XTempDir& From, const XTempDir& To, bool bJournal)
{
    for (const auto& Entry : fs::directory_iterator(From.Path()))
    {
        std::string strName = Entry.path().filename().string();
        if (strName == "package.idx.lock" || (!bJournal && strName == "package.idx.journal"))
            continue;
        fs::copy_file(Entry.path(), To.Path() / strName, fs::copy_options::overwrite_existing);
    }
}

XSnapshot SnapshotOfCopy(const XTempDir& From, bool bJournal)
{
    XTempDir Copy;
    CopyPackageFiles(From, Copy, bJournal);
    XPackage Package(OpenWriter(Copy.File("package.idx")));
    EXPECT_TRUE(Package) << "errno " << errno;
    return Package ? Snapshot(Package.Get()) : XSnapshot();
}

// Ten files, all replaced once and one removed since: more dead space than
// live, the dead space ahead of the live files.
XSnapshot FillWithDeadSpaceAhead(IFilePackage* piPackage)
{
    XSnapshot Expected;
    for (unsigned int uRound = 1; uRound <= 2; ++uRound)
        for (int i = 0; i < 10; ++i)
        {
            XWString strName = PkName(i);
            std::vector<unsigned char> Data = Pattern(256 * 1024 + (size_t)i * 1000, uRound * 100 + (unsigned int)i);
            EXPECT_TRUE(Write(piPackage, strName, uRound, Data));
            Expected[strName] = {uRound, Data};
        }
    EXPECT_TRUE(piPackage->RemoveFile(PkName(9).c_str()));
    Expected.erase(PkName(9));
    return Expected;
}

// Without room for a copy of the stored files, a compaction moves the files
// at the end of the data file into its dead space and cuts the file; it
// never writes over what a saved state names, so the package's files taken
// at any step open to the state saved before or after, with or without the
// journal. The first such save writes a manifest, which frees the space
// that the old one named for the next.
TEST_F(PackageTest, CompactionInPlaceKeepsEverySavedStateWhole)
{
    XFreeSpaceSeen Short(1u << 20);
    std::string strPath = m_Dir.File("package.idx");
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    IQZPackageSave* piSave = nullptr;
    ASSERT_EQ(Package->QueryInterface(QZ_IID_PACKAGE_SAVE, (void**)&piSave), 0);
    XSnapshot Before = FillWithDeadSpaceAhead(Package.Get());
    ASSERT_TRUE(Package->SavePackage());
    uint64_t uFull = DataFileSize(m_Dir);

    XSnapshot After = Before;
    After[PkName(9)] = {3, Bytes("back, small")};
    ASSERT_TRUE(Write(Package.Get(), PkName(9), 3, Bytes("back, small")));
    ASSERT_TRUE(piSave->PrepareSave());
    // Moved, not yet switched: the last saved state, and the write after it.
    for (bool bJournal : {true, false})
        EXPECT_EQ(SnapshotOfCopy(m_Dir, bJournal), After) << (bJournal ? "with" : "without") << " the journal";
    EXPECT_EQ(Snapshot(Package.Get()), After) << "reads beside the moves";
    ASSERT_TRUE(Package->SavePackage());
    for (bool bJournal : {true, false})
        EXPECT_EQ(SnapshotOfCopy(m_Dir, bJournal), After) << (bJournal ? "with" : "without") << " the journal";
    EXPECT_FALSE(fs::exists(m_Dir.File("package.idx.2.dat")));
    uint64_t uLive = 0;
    for (const auto& Item : After)
        uLive += 48 + 2 * Item.first.size() + Item.second.Data.size();
    EXPECT_LT(DataFileSize(m_Dir), uFull / 2);
    EXPECT_LE(DataFileSize(m_Dir), uLive + 256 * 1024) << "dead space left";

    // Later writes and saves go on from the cut end and replay after it.
    ASSERT_TRUE(Write(Package.Get(), PkName(10), 4, Bytes("after the cut")));
    After[PkName(10)] = {4, Bytes("after the cut")};
    ASSERT_TRUE(Package->SavePackage());
    ASSERT_TRUE(Write(Package.Get(), PkName(11), 5, Bytes("not saved")));
    After[PkName(11)] = {5, Bytes("not saved")};
    piSave->Release();
    Package.Reset();
    for (bool bJournal : {true, false})
        EXPECT_EQ(SnapshotOfCopy(m_Dir, bJournal), After) << (bJournal ? "with" : "without") << " the journal";
}

// A view of the package keeps a compaction in place from starting until
// the view is gone, and sees its own state whole meanwhile; one that fails
// part way (the disk fails its writes) leaves the saved state, and the next
// waits for change as after any failed compaction.
TEST_F(PackageTest, CompactionInPlaceWaitsForViewsAndFailsSafely)
{
    XFreeSpaceSeen Short(1u << 20);
    std::string strPath = m_Dir.File("package.idx");
    XPackage Package(OpenWriter(strPath));
    ASSERT_TRUE(Package);
    XSnapshot Saved = FillWithDeadSpaceAhead(Package.Get());
    ASSERT_TRUE(Package->SavePackage());
    uint64_t uFull = DataFileSize(m_Dir);
    {
        XPackage View(OpenReader(strPath));
        ASSERT_TRUE(View);
        XSnapshot Seen = Snapshot(View.Get());
        EXPECT_EQ(Seen, Saved);
        for (int i = 0; i < 3; ++i)
        {
            ASSERT_TRUE(Write(Package.Get(), PkName(12), (uint64_t)i, Bytes("churn")));
            ASSERT_TRUE(Package->SavePackage());
            EXPECT_GE(DataFileSize(m_Dir), uFull) << "nothing moved while the view reads";
        }
        EXPECT_EQ(Snapshot(View.Get()), Seen);
    }
    ASSERT_TRUE(Write(Package.Get(), PkName(12), 3, Bytes("churn")));
    Saved[PkName(12)] = {3, Bytes("churn")};
    ASSERT_TRUE(Package->SavePackage());
    uint64_t uCompacted = DataFileSize(m_Dir);
    EXPECT_LT(uCompacted, uFull / 2);
    EXPECT_EQ(Snapshot(Package.Get()), Saved);
    {
        XPackage View(OpenReader(strPath));
        ASSERT_TRUE(View);
        EXPECT_EQ(Snapshot(View.Get()), Saved);
    }

    // Dead space again, then a save whose writes fail from its first.
    std::vector<unsigned char> Large = Pattern(3u << 20, 7);
    ASSERT_TRUE(Write(Package.Get(), QZW("large"), 1, Large));
    ASSERT_TRUE(Package->SavePackage());
    ASSERT_TRUE(Package->RemoveFile(QZW("large")));
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, EIO, 0);
    EXPECT_FALSE(Package->SavePackage());
    QZ_SetPackageFault(QZ_PACKAGE_FAULT_SAVE, 0, 0);
    EXPECT_EQ(SnapshotOfCopy(m_Dir, true), Saved) << "the removal replays, the rest is as saved";
    EXPECT_EQ(SnapshotOfCopy(m_Dir, false), Saved);
    EXPECT_GT(DataFileSize(m_Dir), uCompacted + Large.size());
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_GT(DataFileSize(m_Dir), uCompacted + Large.size()) << "no compaction right after a failed one";
    // A quarter of the live data later (at least 4 MiB), the next one runs.
    ASSERT_TRUE(Write(Package.Get(), QZW("large"), 2, Pattern(4u << 20, 8)));
    ASSERT_TRUE(Package->RemoveFile(QZW("large")));
    ASSERT_TRUE(Package->SavePackage());
    ASSERT_TRUE(Write(Package.Get(), PkName(12), 4, Bytes("churn")));
    Saved[PkName(12)] = {4, Bytes("churn")};
    ASSERT_TRUE(Package->SavePackage());
    EXPECT_LT(DataFileSize(m_Dir), uCompacted + (1u << 20));
    Package.Reset();
    EXPECT_EQ(SnapshotOfCopy(m_Dir, false), Saved);
}

TEST_F(PackageTest, EveryReopenAfterAKillHoldsACompleteState)
{
    KillAndReopen(m_Dir, 60, 20240601, false);
}

// Streams open at the kill leave nothing; those committed count as writes
// at their commit.
TEST_F(PackageTest, EveryReopenAfterAKillAmidStreamsHoldsACompleteState)
{
    KillAndReopen(m_Dir, 60, 20261224, true);
}

// The same with every compaction in place (the disk seems short of room
// for a copy): killed while it moves files, the package still opens whole.
TEST_F(PackageTest, EveryReopenAfterAKillAmidCompactionsInPlaceHoldsACompleteState)
{
    for (bool bStreams : {false, true})
    {
        SCOPED_TRACE(bStreams ? "amid streams" : "plain writes");
        XTempDir Dir;
        KillAndReopen(Dir, 60, bStreams ? 20261230 : 20261231, bStreams, "QZ_PACKAGE_FREE_SPACE=65536");
        EXPECT_TRUE(fs::exists(Dir.File("package.idx.1.dat"))) << "no compaction into a new data file";
    }
}

}  // namespace

