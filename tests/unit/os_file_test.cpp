// Files by wide name, the exclusive lock file and the message box of the OS
// layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "XOs.h"

extern char** environ;

namespace
{

XWString Widen(const std::string& strText)
{
    XWString strWide;
    for (unsigned char c : strText)
        strWide += (QZWCHAR)c;
    return strWide;
}

int Exists(const std::string& strPath)
{
    struct stat Info;
    return stat(strPath.c_str(), &Info) == 0;
}

// A fresh folder per test, removed with what is left in it.
class OsFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/os_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
    }

    void TearDown() override
    {
        std::string strCommand = "rm -rf '" + m_strDir + "'";
        ASSERT_EQ(system(strCommand.c_str()), 0);
    }

    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }
    XWString WidePath(const std::string& strName) const { return Widen(Path(strName)); }

    std::string m_strDir;
};

// The child program of the lock tests, started with pipes on stdin and
// stdout.
class XLockHolder
{
public:
    XLockHolder(const char* pszMode, const std::string& strPath)
    {
        int nToChild[2];
        int nFromChild[2];
        if (pipe2(nToChild, O_CLOEXEC) != 0 || pipe2(nFromChild, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        posix_spawn_file_actions_adddup2(&Actions, nToChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&Actions, nFromChild[1], STDOUT_FILENO);

        std::string strProgram = ProgramPath();
        char* pArgs[] = {const_cast<char*>(strProgram.c_str()), const_cast<char*>(pszMode),
                         const_cast<char*>(strPath.c_str()), nullptr};
        if (posix_spawn(&m_nPid, strProgram.c_str(), &Actions, nullptr, pArgs, environ) != 0)
            m_nPid = -1;
        posix_spawn_file_actions_destroy(&Actions);

        close(nToChild[0]);
        close(nFromChild[1]);
        m_nToChild = nToChild[1];
        m_nFromChild = nFromChild[0];
    }

    ~XLockHolder() { Finish(); }

    // The child's first line, waiting at most 10 s for it.
    std::string Answer()
    {
        std::string strLine;
        while (m_nPid > 0)
        {
            struct pollfd Poll = {m_nFromChild, POLLIN, 0};
            if (poll(&Poll, 1, 10000) <= 0)
                break;
            char c;
            if (read(m_nFromChild, &c, 1) != 1 || c == '\n')
                break;
            strLine += c;
        }
        return strLine;
    }

    // Lets the child release the lock and end; its exit status.
    int Finish()
    {
        if (m_nToChild != -1)
        {
            close(m_nToChild);
            m_nToChild = -1;
        }
        if (m_nFromChild != -1)
        {
            close(m_nFromChild);
            m_nFromChild = -1;
        }
        int nStatus = -1;
        if (m_nPid > 0)
        {
            waitpid(m_nPid, &nStatus, 0);
            m_nPid = -1;
        }
        return nStatus;
    }

private:
    static std::string ProgramPath()
    {
        char szSelf[PATH_MAX];
        ssize_t nLength = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
        if (nLength <= 0)
            return "os_lock_holder";
        szSelf[nLength] = '\0';
        std::string strSelf = szSelf;
        return strSelf.substr(0, strSelf.rfind('/') + 1) + "os_lock_holder";
    }

    pid_t m_nPid = -1;
    int m_nToChild = -1;
    int m_nFromChild = -1;
};

TEST_F(OsFileTest, LockFileIsExclusiveWithinTheProcessAndStaysOnDisk)
{
    XWString strLock = WidePath("Lock");
    ASSERT_FALSE(Exists(Path("Lock")));

    XOS_HANDLE hFirst = XOsOpenLockFile(strLock.c_str());
    ASSERT_NE(hFirst, XOS_INVALID_HANDLE);
    EXPECT_TRUE(Exists(Path("Lock"))) << "created when missing";

    XOsSetLastError(0);
    EXPECT_EQ(XOsOpenLockFile(strLock.c_str()), XOS_INVALID_HANDLE) << "a second open of this process";
    EXPECT_EQ(XOsGetLastError(), XOS_ERROR_SHARING_VIOLATION);

    EXPECT_EQ(XOsCloseHandle(hFirst), 1);
    EXPECT_TRUE(Exists(Path("Lock"))) << "released, not deleted";

    XOS_HANDLE hAgain = XOsOpenLockFile(strLock.c_str());
    ASSERT_NE(hAgain, XOS_INVALID_HANDLE) << "free again after close";
    EXPECT_EQ(XOsCloseHandle(hAgain), 1);
}

TEST_F(OsFileTest, LockFileNotInheritedByChildProcesses)
{
    XOS_HANDLE hLock = XOsOpenLockFile(WidePath("Lock").c_str());
    ASSERT_NE(hLock, XOS_INVALID_HANDLE);
    int nFlags = fcntl((int)(intptr_t)hLock, F_GETFD);
    EXPECT_TRUE(nFlags != -1 && (nFlags & FD_CLOEXEC));
    XOsCloseHandle(hLock);
}

TEST_F(OsFileTest, LockFileHeldByAnotherProcessIsRefusedUntilItEnds)
{
    XWString strLock = WidePath("Lock");
    {
        XLockHolder Holder("hold", Path("Lock"));
        ASSERT_EQ(Holder.Answer(), "held");

        EXPECT_EQ(XOsOpenLockFile(strLock.c_str()), XOS_INVALID_HANDLE);
        EXPECT_EQ(XOsGetLastError(), XOS_ERROR_SHARING_VIOLATION);

        int nStatus = Holder.Finish();
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    }

    XOS_HANDLE hLock = XOsOpenLockFile(strLock.c_str());
    ASSERT_NE(hLock, XOS_INVALID_HANDLE) << "free once the other process released it";

    XLockHolder Other("try", Path("Lock"));
    EXPECT_EQ(Other.Answer(), "refused") << "and ours refuses the other process";
    Other.Finish();

    XOsCloseHandle(hLock);
    EXPECT_TRUE(Exists(Path("Lock")));
}

TEST_F(OsFileTest, WideNamesReachTheFileSystemAsUtf8)
{
    struct XNameCase
    {
        XWString strWideName;
        std::string strUtf8Name;
    };
    const XNameCase Cases[] = {
        {u"锁", "\xE9\x94\x81"},
        {u"caf\u00E9.txt", "caf\xC3\xA9.txt"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},                    // a surrogate pair
        {XWString(u"raw") + (QZWCHAR)0xDCFF, "raw\xFF"},        // a stray byte kept as U+DCFF
        {XWString(u"lone") + (QZWCHAR)0xD800, "lone\xEF\xBF\xBD"},  // a lone high surrogate
    };

    for (const XNameCase& Case : Cases)
    {
        XWString strWidePath = Widen(m_strDir + "/") + Case.strWideName;
        std::string strPath = Path(Case.strUtf8Name);

        FILE* pFile = XOsOpenFile(strWidePath.c_str(), "wb");
        ASSERT_NE(pFile, nullptr) << Case.strUtf8Name;
        fputs("x", pFile);
        fclose(pFile);

        EXPECT_TRUE(Exists(strPath)) << Case.strUtf8Name;
        EXPECT_EQ(XOsPathFileExists(strWidePath.c_str()), 1) << Case.strUtf8Name;
        EXPECT_EQ(XOsDeleteFile(strWidePath.c_str()), 1) << Case.strUtf8Name;
        EXPECT_FALSE(Exists(strPath)) << Case.strUtf8Name;
    }
}

TEST_F(OsFileTest, PathFileExistsAndDeleteFile)
{
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    FILE* pFile = fopen(Path("file").c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    fclose(pFile);

    EXPECT_EQ(XOsPathFileExists(WidePath("file").c_str()), 1);
    EXPECT_EQ(XOsPathFileExists(WidePath("folder").c_str()), 1) << "folders count, as on Windows";
    EXPECT_EQ(XOsPathFileExists(WidePath("missing").c_str()), 0);
    EXPECT_EQ(XOsPathFileExists(u""), 0);

    EXPECT_EQ(XOsDeleteFile(WidePath("folder").c_str()), 0) << "only files are deleted";
    EXPECT_TRUE(Exists(Path("folder")));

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
    EXPECT_EQ(fwrite("abc\n", 1, 4, pFile), 4u);
    int nFlags = fcntl(fileno(pFile), F_GETFD);
    EXPECT_TRUE(nFlags != -1 && (nFlags & FD_CLOEXEC)) << "not inherited by child processes";
    fclose(pFile);

    pFile = XOsOpenFile(strName.c_str(), "rb");
    ASSERT_NE(pFile, nullptr);
    char szData[8] = {0};
    EXPECT_EQ(fread(szData, 1, sizeof(szData), pFile), 4u);
    EXPECT_STREQ(szData, "abc\n");
    fclose(pFile);

    XOsSetLastError(0);
    EXPECT_EQ(XOsOpenFile(WidePath("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(XOsGetLastError(), 2u);
}

TEST(OsLastErrorTest, IsPerThread)
{
    XOsSetLastError(1234);
    unsigned int uOther = 99;
    std::thread Other([&uOther] {
        uOther = XOsGetLastError();
        XOsSetLastError(5678);
    });
    Other.join();
    EXPECT_EQ(uOther, 0u) << "a new thread starts clean";
    EXPECT_EQ(XOsGetLastError(), 1234u);
}

struct XCapturedBox
{
    std::vector<XWString> Texts;
    std::vector<XWString> Captions;
};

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
    XOsMessageBox(u"为了保证你的游戏流畅", u"错误");
    XOsSetMessageBoxHook(nullptr, nullptr);

    ASSERT_EQ(Box.Texts.size(), 1u);
    EXPECT_TRUE(Box.Texts[0] == u"为了保证你的游戏流畅");
    EXPECT_TRUE(Box.Captions[0] == u"错误");
}

TEST(OsMessageBoxTest, WithoutHookWritesUtf8ToStderr)
{
    ::testing::internal::CaptureStderr();
    XOsMessageBox(u"磁盘 full", u"错误");
    std::string strOutput = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(strOutput.find("\xE9\x94\x99\xE8\xAF\xAF"), std::string::npos) << strOutput;  // 错误
    EXPECT_NE(strOutput.find("\xE7\xA3\x81\xE7\x9B\x98 full"), std::string::npos) << strOutput;
}

}  // namespace
