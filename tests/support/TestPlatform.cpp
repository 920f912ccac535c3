/*
 * Gives tests temporary folders, working-directory and file-size changes that are undone on
 * destruction, environment edits, and child processes driven through pipes. The scoped objects
 * remember whether their change took effect, so that a destructor undoes only what its constructor
 * did. A child's constructor builds the environment, creates two pipes and starts the program; the
 * readers then take its output one byte at a time through ReadByte, which has one version per
 * platform. Finish closes our pipe ends, waits and yields the exit code, so output has to be read
 * before it. Handles and pids are kept as integers, with -1 for none.
 */
#include "TestPlatform.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace
{
// A steady clock, so that deadlines built from it do not move when the system time is changed. The
// values mean something only relative to each other.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

XTestTempDir::XTestTempDir(const std::string& strPrefix)
{
    // Shared by all objects in the process, and atomic so that two threads never take the same
    // number.
    static std::atomic<unsigned> s_uCounter(0);
    std::random_device Random;
    fs::path Base = fs::temp_directory_path();
    for (int i = 0; i < 100; ++i)
    {
        fs::path Candidate =
            Base / (strPrefix + "." + std::to_string(Random() % 1000000u) + "." + std::to_string(s_uCounter++));
        std::error_code Error;
        // create_directory returns false without an error when the folder already exists, so a
        // name clash leads to another attempt with a new name. Only a folder created here is taken
        // over, and thus deleted later.
        if (fs::create_directory(Candidate, Error))
        {
            m_strPath = Candidate.generic_string();
            return;
        }
    }
    // m_strPath stays empty on this path, which tells the destructor that there is nothing to
    // remove.
    ADD_FAILURE() << "no temporary folder in " << Base.string();
}

XTestTempDir::~XTestTempDir()
{
    if (m_strPath.empty())
        return;
    // The error_code overload keeps remove_all from throwing out of a destructor; a folder that
    // cannot be removed is left behind silently.
    std::error_code Error;
    fs::remove_all(fs::path(m_strPath), Error);
}

// The working directory belongs to the whole process, so this affects every thread. Nested objects
// must be destroyed in reverse order to end up in the first folder.
XTestCurrentDir::XTestCurrentDir(const std::string& strFolder)
{
    std::error_code Error;
    m_strPrevious = fs::current_path(Error).string();
    if (Error || strFolder.empty())
    {
        ADD_FAILURE() << "cannot change to the folder \"" << strFolder << "\"";
        // An empty m_strPrevious means that nothing was changed, so the destructor leaves the
        // directory alone.
        m_strPrevious.clear();
        return;
    }
    fs::current_path(fs::path(strFolder), Error);
    if (Error)
    {
        ADD_FAILURE() << "cannot change to " << strFolder << ": " << Error.message();
        m_strPrevious.clear();
    }
}

XTestCurrentDir::~XTestCurrentDir()
{
    if (m_strPrevious.empty())
        return;
    std::error_code Error;
    fs::current_path(fs::path(m_strPrevious), Error);
    EXPECT_FALSE(Error) << "cannot go back to " << m_strPrevious << ": " << Error.message();
}

std::string TestProgramFolder()
{
#if defined(_WIN32)
    wchar_t wszPath[MAX_PATH] = {0};
    GetModuleFileNameW(NULL, wszPath, MAX_PATH);
    return fs::path(wszPath).parent_path().generic_string();
#else
    // /proc/self/exe is a link to the running program; canonical resolves it, so the result does
    // not depend on the working directory or on how the program was started.
    return fs::canonical("/proc/self/exe").parent_path().generic_string();
#endif
}

std::string TestProgramPath(const std::string& strName)
{
#if defined(_WIN32)
    return TestProgramFolder() + "/" + strName + ".exe";
#else
    return TestProgramFolder() + "/" + strName;
#endif
}

#if defined(_WIN32)
// There is no such limit here: the object does nothing, and m_bSet stays false.
XTestFileSizeLimit::XTestFileSizeLimit(uint64_t) : m_bSet(false), m_uPrevious(0)
{
}

XTestFileSizeLimit::~XTestFileSizeLimit()
{
}
#else
XTestFileSizeLimit::XTestFileSizeLimit(uint64_t uBytes) : m_bSet(false), m_uPrevious(0)
{
    struct rlimit Limit;
    // A soft limit may not exceed the hard one, so a request above the hard limit is given up
    // before anything is changed, the signal handling included.
    if (getrlimit(RLIMIT_FSIZE, &Limit) != 0 || (Limit.rlim_max != RLIM_INFINITY && Limit.rlim_max < uBytes))
        return;
    m_uPrevious = (uint64_t)Limit.rlim_cur;
    // The write fails with EFBIG instead of the signal ending the process.
    signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
    // process could not raise it again in the destructor.
    Limit.rlim_cur = (rlim_t)uBytes;
    m_bSet = setrlimit(RLIMIT_FSIZE, &Limit) == 0;
}

XTestFileSizeLimit::~XTestFileSizeLimit()
{
    struct rlimit Limit;
    if (!m_bSet || getrlimit(RLIMIT_FSIZE, &Limit) != 0)
        return;
    // The limits are read afresh, so that the current hard limit is handed back unchanged along
    // with the old soft one.
    Limit.rlim_cur = (rlim_t)m_uPrevious;
    setrlimit(RLIMIT_FSIZE, &Limit);
}
#endif

int TestPathExists(const std::string& strPath)
{
    // An error during the check, such as a folder that may not be searched, counts as "does not
    // exist" instead of throwing.
    std::error_code Error;
    return fs::exists(fs::path(strPath), Error) ? 1 : 0;
}

void TestSetEnv(const char* pszName, const char* pszValue)
{
#if defined(_WIN32)
    // Both the system's block (GetEnvironmentVariable) and the run-time
    // library's copy (getenv).
    SetEnvironmentVariableA(pszName, pszValue);
    _putenv_s(pszName, pszValue);
#else
    // The last argument makes setenv replace an existing value; with 0 it would keep the old one.
    setenv(pszName, pszValue, 1);
#endif
}

void TestUnsetEnv(const char* pszName)
{
#if defined(_WIN32)
    SetEnvironmentVariableA(pszName, NULL);
    // An empty value makes _putenv_s remove the variable from the run-time library's copy.
    _putenv_s(pszName, "");
#else
    unsetenv(pszName);
#endif
}

namespace
{
// Whether an environment entry ("NAME=VALUE") is changed by one of the
// changes ("NAME=VALUE" or "NAME"); names compare as the system does.
template <class TString>
bool IsChanged(const TString& strEntry, const std::vector<TString>& Changes, bool bIgnoreCase)
{
    // The search starts at 1 because Windows keeps entries whose name itself begins with '=':
    // "=C:=C:\work" has the name "=C:", where a search from 0 would give an empty name.
    size_t uEqual = strEntry.find('=', 1);
    TString strName = strEntry.substr(0, uEqual);
    for (const TString& strChange : Changes)
    {
        // Without a '=' find returns npos, and substr then takes the whole change as the name.
        // That is the "NAME" form, which removes a variable.
        TString strChangeName = strChange.substr(0, strChange.find('='));
        if (strChangeName.size() != strName.size())
            continue;
        bool bSame = true;
        for (size_t i = 0; i < strName.size() && bSame; ++i)
        {
            auto a = strName[i], b = strChangeName[i];
            // Case is folded for ASCII only; other characters have to match exactly.
            if (bIgnoreCase && a < 0x80 && b < 0x80)
                bSame = tolower((int)a) == tolower((int)b);
            else
                bSame = a == b;
        }
        if (bSame)
            return true;
    }
    return false;
}
}  // namespace

#if defined(_WIN32)

namespace
{
// One argument as CommandLineToArgvW and the run-time library read it back.
void AppendQuoted(std::wstring& strLine, const std::wstring& strArg)
{
    // An argument without blanks, tabs or quotes goes in as it is, backslashes included. An empty
    // one must be quoted, or it would vanish from the command line.
    if (!strArg.empty() && strArg.find_first_of(L" \t\"") == std::wstring::npos)
    {
        strLine += strArg;
        return;
    }
    strLine += L'"';
    // Backslashes are held back and counted, since how many to write depends on what follows.
    // Before a quote they are doubled and one more escapes the quote: \" becomes \\\". Before any
    // other character they stay as they are.
    size_t uSlashes = 0;
    for (wchar_t c : strArg)
    {
        if (c == L'\\')
        {
            ++uSlashes;
            continue;
        }
        if (c == L'"')
            strLine.append(uSlashes * 2 + 1, L'\\');
        else
            strLine.append(uSlashes, L'\\');
        uSlashes = 0;
        strLine += c;
    }
    strLine.append(uSlashes * 2, L'\\');
    strLine += L'"';
}

std::wstring Widen(const std::string& strText)
{
    // Takes the text as UTF-8, whatever the system's code page is.
    return fs::u8path(strText).wstring();
}
}  // namespace


const char* TestNullDevice()
{
    return "NUL";
}

XTestChild::XTestChild(const std::string& strProgram, const std::vector<std::string>& Args,
                       const std::vector<std::string>& Environment, const std::string& strErrorFile)
{
    // The environment block: ours with the changes, sorted by name as
    // Windows keeps it.
    std::vector<std::wstring> Changes;
    for (const std::string& strChange : Environment)
        Changes.push_back(Widen(strChange));
    std::vector<std::wstring> Entries;
    // With no changes the block is not used: CreateProcessW gets NULL and the child inherits our
    // environment directly.
    if (!Environment.empty())
    {
        wchar_t* pszBlock = GetEnvironmentStringsW();
        for (const wchar_t* p = pszBlock; p && *p; p += wcslen(p) + 1)
        {
            std::wstring strEntry = p;
            if (!IsChanged(strEntry, Changes, true))
                Entries.push_back(strEntry);
        }
        if (pszBlock)
            FreeEnvironmentStringsW(pszBlock);
        // Runs after the inherited entries were filtered, so a changed variable appears once with
        // its new value. A bare "NAME" was filtered out above and is not added back.
        for (const std::wstring& strChange : Changes)
            if (strChange.find(L'=') != std::wstring::npos)
                Entries.push_back(strChange);
        std::sort(Entries.begin(), Entries.end(), [](const std::wstring& a, const std::wstring& b) {
            return _wcsicmp(a.c_str(), b.c_str()) < 0;
        });
    }
    std::vector<wchar_t> Block;
    for (const std::wstring& strEntry : Entries)
    {
        Block.insert(Block.end(), strEntry.begin(), strEntry.end());
        Block.push_back(0);
    }
    // Each entry ends with a null and the block with a further one. The second one here covers an
    // empty list, which needs two nulls by itself.
    Block.push_back(0);
    Block.push_back(0);

    // The pipe ends are created inheritable, as the child must receive its two. Ours lose the flag
    // below: a child holding a copy of the write end of its own input would never see that input
    // end.
    SECURITY_ATTRIBUTES Inherit = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE hInRead = NULL, hInWrite = NULL, hOutRead = NULL, hOutWrite = NULL;
    if (!CreatePipe(&hInRead, &hInWrite, &Inherit, 0))
        return;
    if (!CreatePipe(&hOutRead, &hOutWrite, &Inherit, 0))
    {
        CloseHandle(hInRead);
        CloseHandle(hInWrite);
        return;
    }
    // Our ends stay with us.
    SetHandleInformation(hInWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hOutRead, HANDLE_FLAG_INHERIT, 0);

    std::wstring strProgramW = Widen(strProgram);
    std::wstring strLine;
    AppendQuoted(strLine, strProgramW);
    for (const std::string& strArg : Args)
    {
        strLine += L' ';
        AppendQuoted(strLine, Widen(strArg));
    }

    HANDLE hError = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE hErrorFile = INVALID_HANDLE_VALUE;
    if (!strErrorFile.empty())
    {
        hErrorFile = CreateFileW(Widen(strErrorFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &Inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (hErrorFile != INVALID_HANDLE_VALUE)
            hError = hErrorFile;
    }

    STARTUPINFOW Startup;
    ZeroMemory(&Startup, sizeof(Startup));
    Startup.cb = sizeof(Startup);
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = hInRead;
    Startup.hStdOutput = hOutWrite;
    Startup.hStdError = hError;
    PROCESS_INFORMATION Process;
    ZeroMemory(&Process, sizeof(Process));
    // CreateProcessW may write to its command line, so it gets a modifiable, null-terminated copy.
    std::vector<wchar_t> Line(strLine.begin(), strLine.end());
    Line.push_back(0);
    BOOL bStarted = CreateProcessW(strProgramW.c_str(), Line.data(), NULL, NULL, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                   Environment.empty() ? NULL : Block.data(), NULL, &Startup, &Process);
    // The child has its own copies now. If we kept the write end of its output open, the pipe
    // would never report its end after the child exits.
    CloseHandle(hInRead);
    CloseHandle(hOutWrite);
    if (hErrorFile != INVALID_HANDLE_VALUE)
        CloseHandle(hErrorFile);
    if (!bStarted)
    {
        CloseHandle(hInWrite);
        CloseHandle(hOutRead);
        return;
    }
    CloseHandle(Process.hThread);
    // The members are set only once the child runs; the earlier returns have closed their handles
    // themselves.
    m_nProcess = (intptr_t)Process.hProcess;
    m_nToChild = (intptr_t)hInWrite;
    m_nFromChild = (intptr_t)hOutRead;
}

// Returns 1 with a byte, 0 when the output has ended and -1 when the deadline passed. ReadFile on
// this pipe would block without a limit, so the pipe is peeked first and polled every 5 ms.
int XTestChild::ReadByte(char* pc, int64_t nDeadlineMs)
{
    HANDLE hPipe = (HANDLE)m_nFromChild;
    for (;;)
    {
        DWORD uAvailable = 0;
        if (!PeekNamedPipe(hPipe, NULL, 0, NULL, &uAvailable, NULL))
            return 0;  // the child closed its end
        if (uAvailable > 0)
        {
            DWORD uRead = 0;
            if (!ReadFile(hPipe, pc, 1, &uRead, NULL) || uRead != 1)
                return 0;
            return 1;
        }
        // Checked only after the peek, so a deadline already past still delivers bytes that are
        // waiting. ReadAvailable relies on this with its deadline of 0.
        if (NowMs() >= nDeadlineMs)
            return -1;
        Sleep(5);
    }
}

std::string XTestChild::ReadAvailable(bool* pbEnded)
{
    std::string strText;
    *pbEnded = false;
    if (m_nFromChild == -1)
    {
        *pbEnded = true;
        return strText;
    }
    char c;
    int nRetCode;
    while ((nRetCode = ReadByte(&c, 0)) == 1)
        strText += c;
    *pbEnded = nRetCode == 0;
    return strText;
}

// m_bKilled is set only when the termination succeeded, so a child that had already ended keeps
// its real exit code in Finish.
void XTestChild::Kill()
{
    if (m_nProcess == -1)
        return;
    // Fails when the child has already ended by itself.
    if (TerminateProcess((HANDLE)m_nProcess, 255))
        m_bKilled = true;
}

void XTestChild::CloseInput()
{
    if (m_nToChild != -1)
    {
        CloseHandle((HANDLE)m_nToChild);
        m_nToChild = -1;
    }
}

int XTestChild::Finish()
{
    // Both pipes are closed before the wait: a child reading its input sees the end, and one
    // blocked on a full output pipe gets an error instead of holding up the wait. Unread output is
    // lost.
    CloseInput();
    if (m_nFromChild != -1)
    {
        CloseHandle((HANDLE)m_nFromChild);
        m_nFromChild = -1;
    }
    // Stays -1 for a child that was killed, timed out or never started, so the 255 given to
    // TerminateProcess is not mistaken for an exit code of the program.
    int nExitCode = -1;
    if (m_nProcess != -1)
    {
        HANDLE hProcess = (HANDLE)m_nProcess;
        // Bounded: a child that hangs is ended rather than waited for.
        if (WaitForSingleObject(hProcess, 60000) != WAIT_OBJECT_0)
        {
            TerminateProcess(hProcess, 255);
            WaitForSingleObject(hProcess, INFINITE);
        }
        else if (!m_bKilled)
        {
            DWORD uCode = 0;
            if (GetExitCodeProcess(hProcess, &uCode))
                nExitCode = (int)uCode;
        }
        CloseHandle(hProcess);
        m_nProcess = -1;
    }
    return nExitCode;
}

#else

const char* TestNullDevice()
{
    return "/dev/null";
}

XTestChild::XTestChild(const std::string& strProgram, const std::vector<std::string>& Args,
                       const std::vector<std::string>& Environment, const std::string& strErrorFile)
{
    std::vector<std::string> Entries;
    for (char** pp = environ; *pp; ++pp)
    {
        std::string strEntry = *pp;
        if (!IsChanged(strEntry, Environment, false))
            Entries.push_back(strEntry);
    }
    // For the changes "A=1" and "B", the loop above dropped the inherited A and B; this adds "A=1"
    // only, so B is unset in the child.
    for (const std::string& strChange : Environment)
        if (strChange.find('=') != std::string::npos)
            Entries.push_back(strChange);
    // These pointers lead into the strings of Entries, which must not be changed or grown until
    // the spawn is done.
    std::vector<char*> Envp;
    for (std::string& strEntry : Entries)
        Envp.push_back(&strEntry[0]);
    Envp.push_back(nullptr);

    int nToChild[2];
    int nFromChild[2];
    // O_CLOEXEC keeps the pipe ends out of this child and of others started meanwhile. The copies
    // that dup2 makes on the child's standard input and output do not carry the flag, so they
    // survive the exec.
    if (pipe2(nToChild, O_CLOEXEC) != 0)
        return;
    if (pipe2(nFromChild, O_CLOEXEC) != 0)
    {
        close(nToChild[0]);
        close(nToChild[1]);
        return;
    }

    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, nToChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, nFromChild[1], STDOUT_FILENO);
    if (!strErrorFile.empty())
        posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, strErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);

    std::vector<char*> Argv;
    Argv.push_back(const_cast<char*>(strProgram.c_str()));
    for (const std::string& strArg : Args)
        Argv.push_back(const_cast<char*>(strArg.c_str()));
    Argv.push_back(nullptr);
    pid_t nPid = -1;
    // The path is used as given, with no search in PATH. The error is the return value, and nPid
    // is reset because its content is unspecified after a failure.
    if (posix_spawn(&nPid, strProgram.c_str(), &Actions, nullptr, Argv.data(), Envp.data()) != 0)
        nPid = -1;
    posix_spawn_file_actions_destroy(&Actions);

    // The child's ends must be closed here: while we held the write end of its output, read would
    // never report the end.
    close(nToChild[0]);
    close(nFromChild[1]);
    if (nPid <= 0)
    {
        close(nToChild[1]);
        close(nFromChild[0]);
        return;
    }
    m_nProcess = nPid;
    m_nToChild = nToChild[1];
    m_nFromChild = nFromChild[0];
}

int XTestChild::ReadByte(char* pc, int64_t nDeadlineMs)
{
    for (;;)
    {
        // Computed anew in each round, so an interrupted poll does not extend the deadline.
        int64_t nLeft = nDeadlineMs - NowMs();
        struct pollfd Poll = {(int)m_nFromChild, POLLIN, 0};
        // A negative timeout would make poll wait forever, so a past deadline becomes 0: look once
        // and return. Waiting bytes are still delivered then.
        int nRetCode = poll(&Poll, 1, nLeft > 0 ? (int)nLeft : 0);
        if (nRetCode < 0 && errno == EINTR)
            continue;
        if (nRetCode <= 0)
            return -1;
        ssize_t nRead = read((int)m_nFromChild, pc, 1);
        if (nRead < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes means that every write end is closed; it is reported as 0, as is a
        // read error.
        return nRead == 1 ? 1 : 0;
    }
}

std::string XTestChild::ReadAvailable(bool* pbEnded)
{
    std::string strText;
    *pbEnded = false;
    if (m_nFromChild == -1)
    {
        *pbEnded = true;
        return strText;
    }
    char c;
    int nRetCode;
    // Deadline 0 is long past, so ReadByte never waits. The loop stops with -1 when nothing is
    // waiting at the moment and with 0 at the end of the output; only the latter sets *pbEnded.
    while ((nRetCode = ReadByte(&c, 0)) == 1)
        strText += c;
    *pbEnded = nRetCode == 0;
    return strText;
}

// An ended child keeps its pid until Finish collects it, so the signal cannot hit a stranger. If
// the child had already exited by itself, its exit code remains.
void XTestChild::Kill()
{
    if (m_nProcess > 0)
        kill((pid_t)m_nProcess, SIGKILL);
}

// The child reads end of file once it has taken what was written before. Setting -1 makes a
// repeated call harmless and prevents closing a descriptor number that has been reused.
void XTestChild::CloseInput()
{
    if (m_nToChild != -1)
    {
        close((int)m_nToChild);
        m_nToChild = -1;
    }
}

int XTestChild::Finish()
{
    // Closing the pipes first lets a child that waits for input or for room in its output go on,
    // so that waitpid can return.
    CloseInput();
    if (m_nFromChild != -1)
    {
        close((int)m_nFromChild);
        m_nFromChild = -1;
    }
    int nExitCode = -1;
    if (m_nProcess > 0)
    {
        int nStatus = 0;
        while (waitpid((pid_t)m_nProcess, &nStatus, 0) < 0 && errno == EINTR)
        {
        }
        // A child ended by a signal, as after Kill, has no exit code, and -1 is returned for it.
        if (WIFEXITED(nStatus))
            nExitCode = WEXITSTATUS(nStatus);
        m_nProcess = -1;
    }
    return nExitCode;
}

#endif

// Finish may have been called already: it resets each handle to -1, so the second call does
// nothing.
XTestChild::~XTestChild()
{
    Finish();
}

// Tells whether a child is held, not whether it still runs: it stays true after the child exits
// and turns false with Finish.
bool XTestChild::Started() const
{
    return m_nProcess != -1;
}

// An empty result can be an empty line, a timeout or the end of the output; the overload below
// tells a complete line from the other two.
std::string XTestChild::ReadLine(int nTimeoutMs)
{
    std::string strLine;
    ReadLine(&strLine, nTimeoutMs);
    return strLine;
}

// True only when the newline arrived. On false, *pstrLine holds the part read so far, and those
// bytes are gone from the pipe, so a later call does not see them again.
bool XTestChild::ReadLine(std::string* pstrLine, int nTimeoutMs)
{
    pstrLine->clear();
    if (m_nFromChild == -1)
        return false;
    // One deadline for the whole line: a child that sends a byte now and then cannot stretch the
    // wait.
    int64_t nDeadline = NowMs() + nTimeoutMs;
    char c;
    while (ReadByte(&c, nDeadline) == 1)
    {
        if (c == '\n')
            return true;
        // Text-mode output on Windows ends its lines with "\r\n".
        if (c != '\r')
            *pstrLine += c;
    }
    return false;
}

// Reads to the end of the output or to the deadline, and returns what came in either case. Unlike
// ReadLine it keeps every '\r'.
std::string XTestChild::ReadAll(int nTimeoutMs)
{
    std::string strText;
    if (m_nFromChild == -1)
        return strText;
    int64_t nDeadline = NowMs() + nTimeoutMs;
    char c;
    while (ReadByte(&c, nDeadline) == 1)
        strText += c;
    return strText;
}
