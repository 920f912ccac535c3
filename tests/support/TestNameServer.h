// A name server under a test's control, in place of the system's lookup
// for the resolvers of the OS layer (XOsResolverSetHook) while it lives.
#ifndef TESTNAMESERVER_H
#define TESTNAMESERVER_H

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XOs.h"
#include "XOsResolver.h"

// A name server under the test's control: names that start with "hang"
// wait until released (or 10 s), "none" never resolves, a name given
// answers with Answer resolves to those addresses in that order, the rest
// resolve to 127.0.0.1 after an optional delay. Counts the lookups.
class XTestNameServer
{
public:
    XTestNameServer() { XOsResolverSetHook(&XTestNameServer::Lookup, this); }
    ~XTestNameServer()
    {
        Release();
        XOsResolverSetHook(nullptr, nullptr);
        // Abandoned lookups end by themselves once released.
        for (int i = 0; i < 2000 && XOsResolverThreadCount() > 0; i++)
            XOsSleep(2);
    }
    void Release()
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_bReleased = true;
        m_Changed.notify_all();
    }
    int Lookups() const { return m_nLookups.load(); }
    // The addresses (numeric text) that the name resolves to from now on,
    // in this order; none makes it fail.
    void Answer(const std::string& strHost, const std::vector<std::string>& Addresses)
    {
        std::lock_guard<std::mutex> Guard(m_Lock);
        m_Answers[strHost] = Addresses;
    }
    unsigned int m_uDelayMs = 0;

private:
    static int Lookup(void* pvContext, const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses)
    {
        XTestNameServer* pThis = (XTestNameServer*)pvContext;
        pThis->m_nLookups++;
        std::string strHost(pszHost);
        if (strHost.compare(0, 4, "hang") == 0)
        {
            std::unique_lock<std::mutex> Guard(pThis->m_Lock);
            pThis->m_Changed.wait_for(Guard, std::chrono::seconds(10), [pThis] { return pThis->m_bReleased; });
            return 0;
        }
        if (strHost == "none")
            return 0;
        {
            std::lock_guard<std::mutex> Guard(pThis->m_Lock);
            std::map<std::string, std::vector<std::string>>::const_iterator it = pThis->m_Answers.find(strHost);
            if (it != pThis->m_Answers.end())
            {
                int nCount = 0;
                for (const std::string& strAddress : it->second)
                {
                    if (nCount < nMaxAddresses && XOsAddressParse(strAddress.c_str(), &pAddresses[nCount]))
                        ++nCount;
                }
                return nCount;
            }
        }
        if (pThis->m_uDelayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(pThis->m_uDelayMs));
        return XOsAddressParse("127.0.0.1", pAddresses);
    }

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_bReleased = false;
    std::map<std::string, std::vector<std::string>> m_Answers;
    std::atomic<int> m_nLookups{0};
};

#endif
