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

// Runs xdl in the current folder; stderr is dropped.
inline XXdlResult RunXdl(const std::vector<std::string>& Args)
{
    XXdlResult Result = {-1, std::string()};
    std::string strTool = XdlPath();
    if (!TestPathExists(strTool))
    {
        ADD_FAILURE() << "xdl not built at " << strTool;
        return Result;
    }
    XTestChild Child(strTool, Args, {}, TestNullDevice());
    if (!Child.Started())
    {
        ADD_FAILURE() << "cannot run " << strTool;
        return Result;
    }
    Child.CloseInput();
    Result.strOut = Child.ReadAll(60000);
    Result.nExitCode = Child.Finish();
    return Result;
}

#endif
