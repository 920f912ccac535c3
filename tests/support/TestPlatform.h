// What tests need from the operating system, on POSIX and on Windows alike:
// temporary folders, the programs beside the test program, child processes
// with pipes, the environment.
#ifndef TESTPLATFORM_H
#define TESTPLATFORM_H

#include <stdint.h>

#include <string>
#include <vector>

// A fresh folder in the system's temporary folder, removed with all that is
// left in it; the test fails when none can be made. Path() uses "/"
// separators, which Windows accepts too.
class XTestTempDir
{
public:
    explicit XTestTempDir(const std::string& strPrefix = "qz_test");
    ~XTestTempDir();
    const std::string& Path() const { return m_strPath; }
    std::string Path(const std::string& strName) const { return m_strPath + "/" + strName; }

private:
    XTestTempDir(const XTestTempDir&);
    XTestTempDir& operator=(const XTestTempDir&);
    std::string m_strPath;
};

// Makes a folder the current directory while it lives and then puts back
// the one before (the library reads and writes its files in the current
// directory). The test fails when either change fails.
class XTestCurrentDir
{
public:
    explicit XTestCurrentDir(const std::string& strFolder);
    ~XTestCurrentDir();

private:
    XTestCurrentDir(const XTestCurrentDir&);
    XTestCurrentDir& operator=(const XTestCurrentDir&);
    std::string m_strPrevious;
};

// The folder of the running program.
std::string TestProgramFolder();
// A program built beside the test program ("os_lock_holder" names
// os_lock_holder.exe on Windows).
std::string TestProgramPath(const std::string& strName);

int TestPathExists(const std::string& strPath);

void TestSetEnv(const char* pszName, const char* pszValue);
void TestUnsetEnv(const char* pszName);

// A limit on the size of any file this process writes, for its lifetime
// (the file systems that cap a file, such as FAT32's 4 GiB - 1): a write
// past it fails with EFBIG. Supported() is false where there is none to set.
class XTestFileSizeLimit
{
public:
    explicit XTestFileSizeLimit(uint64_t uBytes);
    ~XTestFileSizeLimit();
    bool Supported() const { return m_bSet; }

private:
    XTestFileSizeLimit(const XTestFileSizeLimit&);
    XTestFileSizeLimit& operator=(const XTestFileSizeLimit&);
    bool m_bSet;
    uint64_t m_uPrevious;
};

// The system's empty device ("/dev/null", "NUL").
const char* TestNullDevice();

// A child process with pipes on its standard input and output. Its standard
// error stays the test's own, or goes to the file strErrorFile (created
// anew; TestNullDevice() drops it). Environment: the test's own, changed by
// Environment's entries: "NAME=VALUE" sets, "NAME" removes.
class XTestChild
{
public:
    XTestChild(const std::string& strProgram, const std::vector<std::string>& Args,
               const std::vector<std::string>& Environment = {}, const std::string& strErrorFile = "");
    ~XTestChild();

    bool Started() const;
    // The next line of the child's output without its line end, waiting at
    // most nTimeoutMs; what was read so far when the wait ends.
    std::string ReadLine(int nTimeoutMs = 10000);
    // The same; true only when a whole line came (false at the end of the
    // output or when the time is up).
    bool ReadLine(std::string* pstrLine, int nTimeoutMs);
    // Everything the child writes until it closes its output, bounded in
    // time like ReadLine.
    std::string ReadAll(int nTimeoutMs = 10000);
    // What the child has written so far, without waiting; *pbEnded tells
    // whether it has closed its output.
    std::string ReadAvailable(bool* pbEnded);
    // Closes the child's standard input: it reads the end of its input.
    void CloseInput();
    // Ends the child at once (SIGKILL; TerminateProcess on Windows).
    void Kill();
    // Closes both pipes and waits for the child; its exit code, or -1 when
    // it did not end by itself (a signal, Kill()).
    int Finish();

private:
    XTestChild(const XTestChild&);
    XTestChild& operator=(const XTestChild&);
    // 1 byte read, 0 at the end of the output, -1 when nothing came in
    // time.
    int ReadByte(char* pc, int64_t nDeadlineMs);

    intptr_t m_nProcess = -1;
    intptr_t m_nToChild = -1;
    intptr_t m_nFromChild = -1;
    bool m_bKilled = false;
};

#endif
