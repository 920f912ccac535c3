// Small pieces shared by the index tests: the temporary folder and the
// source files that failure lines name.
#ifndef INDEXTESTSUPPORT_H
#define INDEXTESTSUPPORT_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestPlatform.h"

// The source file ("FileTree.cpp") of every failure line, in order.
inline std::vector<std::string> FailureSourceFiles(const XLogCapture& Log)
{
    std::vector<std::string> Files;
    for (const XLogEntry& Entry : Log.Entries())
    {
        std::pair<std::string, std::string> Failure;
        if (!ParseFailureLine(Entry.strText, &Failure))
            continue;
        size_t uFile = 18 + Failure.first.size() + 5;  // "QZLOG_FAILED_JUMP(" cond ") at "
        size_t uColon = Entry.strText.find(':', uFile);
        Files.push_back(Entry.strText.substr(uFile, uColon - uFile));
    }
    return Files;
}

#endif
