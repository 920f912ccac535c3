// Helpers of the HTTP tests that drive a client's attempt by its passes:
// the settable clock, the shared part held, bounded polling.
#ifndef HTTPPOLLUTIL_H
#define HTTPPOLLUTIL_H

#include <stdint.h>

#include <string>

#include "HttpClient.h"
#include "HttpNet.h"
#include "XOs.h"
#include "XOsResolver.h"

namespace httptest
{

// Sets the clock for the test and puts the real one back when it ends.
struct XManualClock
{
    explicit XManualClock(uint64_t uMilliseconds = 100000) { XOsClockSetManual(uMilliseconds); }
    ~XManualClock() { XOsClockSetReal(); }
};

// Holds the shared part for the test, so that answers and kept connections
// last from one client to the next.
struct XNetHold
{
    XNetHold() { bHeld = HttpNetAcquire() != 0; }
    ~XNetHold()
    {
        if (bHeld)
            HttpNetRelease();
    }
    bool bHeld;
};

// Polls with short real pauses (the clock standing) until the condition
// holds or the passes are used up.
template <typename TDone>
bool PollUntil(XHttpClient& Client, TDone Done, int nPasses = 3000, int nPauseMilliseconds = 1)
{
    for (int nPass = 0; nPass < nPasses; ++nPass)
    {
        if (Done())
            return true;
        Client.Poll();
        XOsSleep(nPauseMilliseconds);
    }
    return Done();
}

inline bool IsEnded(const XHttpClient& Client)
{
    return !Client.IsConnecting() && Client.m_nSocket == XOS_INVALID_SOCKET;
}

inline std::string Ok(const std::string& strBody, const std::string& strFields = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n" + strFields + "\r\n" +
           strBody;
}

// The shared part's answer for the name, "a b c", once it is there.
inline std::string Addresses(const char* pszHost)
{
    for (int i = 0; i < 3000; ++i)
    {
        XOsAddress List[XOS_RESOLVE_MAX_ADDRESSES];
        int nCount = 0;
        int nResult = HttpNetLookup(pszHost, List, XOS_RESOLVE_MAX_ADDRESSES, &nCount);
        if (nResult == XOS_RESOLVE_FAILED)
            return "failed";
        if (nResult == XOS_RESOLVE_DONE)
        {
            std::string strText;
            for (int j = 0; j < nCount; ++j)
            {
                char szText[XOS_ADDRESS_TEXT_SIZE];
                XOsAddressToText(&List[j], szText, sizeof(szText));
                strText += (j ? " " : "") + std::string(szText);
            }
            return strText;
        }
        XOsSleep(1);
    }
    return "pending";
}

// Takes a streamed body whole.
class XCollectingSink : public IHttpBodySink
{
public:
    int BeginBody(XHttpClient* pClient, unsigned int uLength) override
    {
        strBody.clear();
        return 1;
    }
    int WriteBody(XHttpClient* pClient, const unsigned char* pbyData, unsigned int uSize) override
    {
        strBody.append((const char*)pbyData, uSize);
        return 1;
    }
    void AbortBody(XHttpClient* pClient) override {}
    std::string strBody;
};

} // namespace httptest

#endif
