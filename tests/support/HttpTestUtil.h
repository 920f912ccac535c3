// Helpers shared by the HTTP client tests.
#ifndef HTTPTESTUTIL_H
#define HTTPTESTUTIL_H

#include <string>
#include <utility>
#include <vector>

#include "HttpClient.h"
#include "LogCapture.h"
#include "TestText.h"
#include "XOs.h"

namespace httptest
{

// The request that the client must send.
inline std::string GetRequest(const std::string& strPathAndQuery, const std::string& strHost, int nPort)
{
    return "GET " + strPathAndQuery + " HTTP/1.1\r\n" + "Host: " + strHost + ":" + std::to_string(nPort) +
           "\r\n"
           "Connection: Keep-Alive\r\n"
           "User-Agent: Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\r\n"
           "Accept: */*\r\n"
           "Accept-Language: zh-CN\r\n"
           "\r\n";
}

// A failure line as the tests compare it: "FAIL <cond> | <func>".
inline std::string Fail(const std::string& strCondition, const std::string& strFunction)
{
    return "FAIL " + strCondition + " | " + strFunction;
}

// Every captured line in the form of the expectations: failure lines through
// Fail(), other lines as logged. Lines not at level 3, and failure lines
// from another source file, are marked so that they never match.
inline std::vector<std::string> LogLines(const XLogCapture& Capture)
{
    std::vector<std::string> Lines;
    for (const XLogEntry& Entry : Capture.Entries())
    {
        std::pair<std::string, std::string> Failure;
        std::string strLine;
        if (ParseFailureLine(Entry.strText, &Failure))
        {
            strLine = Fail(Failure.first, Failure.second);
            if (Entry.strText.find(" at HttpClient.cpp:") == std::string::npos)
                strLine += " (in another file: " + Entry.strText + ")";
        }
        else
        {
            strLine = Entry.strText;
        }
        if (Entry.nLevel != 3)
            strLine = "level " + std::to_string(Entry.nLevel) + ": " + strLine;
        Lines.push_back(strLine);
    }
    return Lines;
}

} // namespace httptest

#endif
