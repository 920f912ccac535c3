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

// A failure line of the HTTP client's source file, as LogLines() shows it.
inline std::string Fail(const std::string& strCondition, const std::string& strFunction)
{
    return FailureLine(strCondition, "HttpClient.cpp", strFunction);
}

// Any other line that the client logs (all at the error level).
inline std::string Logged(const std::string& strText)
{
    return LogLine(LOG_ERROR, strText);
}

} // namespace httptest

#endif
