// Runs the xdl tool that was built beside the test program.
#ifndef XDLRUNNER_H
#define XDLRUNNER_H

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestPlatform.h"

struct XXdlResult
{
    int nExitCode;
    std::string strOut;
};

inline std::string XdlPath()
{
    return TestProgramPath("xdl");
}

// Runs xdl in the current folder; its stderr goes to *pstrErr when given,
// else it is dropped. Environment changes as XTestChild takes them.
inline XXdlResult RunXdl(const std::vector<std::string>& Args, std::string* pstrErr = nullptr,
                         const std::vector<std::string>& Environment = {})
{
    XXdlResult Result = {-1, std::string()};
    std::string strTool = XdlPath();
    // Kept out of the current folder, which the tool looks at.
    XTestTempDir ErrorDir("xdl_stderr");
    std::string strErrorFile = pstrErr ? ErrorDir.Path("stderr") : TestNullDevice();
    if (!TestPathExists(strTool))
    {
        ADD_FAILURE() << "xdl not built at " << strTool;
        return Result;
    }
    {
        XTestChild Child(strTool, Args, Environment, strErrorFile);
        if (!Child.Started())
        {
            ADD_FAILURE() << "cannot run " << strTool;
            return Result;
        }
        Child.CloseInput();
        Result.strOut = Child.ReadAll(60000);
        Result.nExitCode = Child.Finish();
    }
    if (pstrErr)
    {
        pstrErr->clear();
        FILE* pFile = fopen(strErrorFile.c_str(), "rb");
        if (pFile)
        {
            char szBuffer[4096];
            size_t uRead;
            while ((uRead = fread(szBuffer, 1, sizeof(szBuffer), pFile)) > 0)
                pstrErr->append(szBuffer, uRead);
            fclose(pFile);
        }
    }
    return Result;
}

#endif
