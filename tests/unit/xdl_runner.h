// Runs the xdl tool that was built beside the test program.
#ifndef XDL_RUNNER_H
#define XDL_RUNNER_H

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Locates the tool through the test binary's own path, quotes every argument for the shell, and
// drains stdout from a pipe before collecting the exit status. A tool that can't be executed or a
// pipe that can't be opened records a test failure and yields -1.
struct XXdlResult
{
    int nExitCode;
    std::string strOut;
};

inline std::string XdlPath()
{
    char szSelf[4096];
    ssize_t nLength = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (nLength <= 0)
        return std::string();
    // readlink adds no terminating zero, so the length bounds the text.
    std::string strSelf(szSelf, (size_t)nLength);
    return strSelf.substr(0, strSelf.rfind('/') + 1) + "xdl";
}

inline std::string ShellQuote(const std::string& strArg)
{
    std::string strOut = "'";
    for (char ch : strArg)
    {
        // Nothing can be escaped inside single quotes, so the quote is closed and reopened: it's
        // becomes 'it'\''s'.
        if (ch == '\'')
            strOut += "'\\''";
        else
            strOut += ch;
    }
    return strOut + "'";
}

// Runs xdl in the current folder; stderr is dropped.
inline XXdlResult RunXdl(const std::vector<std::string>& Args)
{
    XXdlResult Result = {-1, std::string()};
    std::string strTool = XdlPath();
    if (access(strTool.c_str(), X_OK) != 0)
    {
        ADD_FAILURE() << "xdl not built at " << strTool;
        return Result;
    }
    std::string strCommand = ShellQuote(strTool);
    for (const std::string& strArg : Args)
        strCommand += " " + ShellQuote(strArg);
    strCommand += " 2>/dev/null";
    FILE* pPipe = popen(strCommand.c_str(), "r");
    if (!pPipe)
    {
        ADD_FAILURE() << "cannot run " << strCommand;
        return Result;
    }
    char szBuffer[4096];
    size_t uRead = 0;
    // Appending by count keeps zero bytes in binary output.
    while ((uRead = fread(szBuffer, 1, sizeof(szBuffer), pPipe)) > 0)
        Result.strOut.append(szBuffer, uRead);
    int nStatus = pclose(pPipe);
    // A shell ended by a signal has no exit status and gives -1.
    Result.nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return Result;
}

#endif
