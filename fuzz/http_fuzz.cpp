// Arbitrary bytes as a server's response, fed to the client's response
// handling in pieces as the receiving passes would deliver them, or as a
// redirect target.
//
// Input: byte 0 picks the mode (bit 0: redirect target) and byte 1 the size
// of the pieces; the rest is the data. No network is used: the client has
// no connection, and it has used up its attempts, so that a redirect is
// judged but never followed.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "HttpClient.h"
#include "QZStandIn.h"
#include "XOs.h"

namespace
{

void DropLog(void*, int, const char*) {}

void Check(bool bCondition)
{
    if (!bCondition)
        __builtin_trap();
}

void CheckInvariants(const XHttpClient& Client)
{
    Check(Client.m_pbyBuffer != nullptr);
    Check(Client.m_pbyRecvPos >= Client.m_pbyBuffer);
    Check(Client.m_pbyRecvPos <= Client.m_pbyBuffer + Client.m_uBufferSize);
    if (Client.m_pbyContent)
    {
        Check(Client.m_pbyContent > Client.m_pbyBuffer);
        Check(Client.m_pbyContent <= Client.m_pbyBuffer + Client.m_uBufferSize);
        Check(Client.m_uContentLength <= (size_t)(Client.m_pbyBuffer + Client.m_uBufferSize - Client.m_pbyContent));
    }
}

void FuzzResponse(const uint8_t* pbyData, size_t uSize, size_t uPieceSize)
{
    XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("maps/a.dat"));
    Client.m_nTryCount = 5;
    // An unconnected socket, so that the end of the attempt shows as it
    // does in running: the client closes it.
    Client.m_nSocket = XOsSocketCreateTcp();
    if (Client.m_nSocket == XOS_INVALID_SOCKET)
        return;

    size_t uOffset = 0;
    while (Client.m_nSocket != XOS_INVALID_SOCKET && uOffset < uSize)
    {
        // As a receiving pass: what has arrived, as far as it fits.
        size_t uFree = (size_t)(Client.m_pbyBuffer + Client.m_uBufferSize - Client.m_pbyRecvPos);
        size_t uLength = uSize - uOffset;
        if (uLength > uPieceSize)
            uLength = uPieceSize;
        if (uLength > uFree)
            uLength = uFree;
        if (uLength == 0)
            break;
        memcpy(Client.m_pbyRecvPos, pbyData + uOffset, uLength);
        Client.m_pbyRecvPos += uLength;
        uOffset += uLength;

        if (!Client.m_bHeaderProcessed)
            Client.ProcessFileHeader();
        else if (Client.IsComplete())
            Client.Close();
        CheckInvariants(Client);
    }
    if (Client.IsComplete())
        Check(Client.m_bHeaderProcessed == 1);
    Client.Close();
}

void FuzzRedirect(const uint8_t* pbyData, size_t uSize)
{
    XHttpClient Client(QZW("127.0.0.1"), QZW("/mini/"), QZW("maps/a.dat"), 8080);
    std::string strUrl((const char*)pbyData, uSize);
    if (Client.ParseRedirectUrl(strUrl.c_str()))
    {
        // What is taken may never end or extend a request line.
        for (const std::string* pText : {&Client.m_strHost, &Client.m_strUrlPath})
        {
            for (char c : *pText)
                Check((unsigned char)c > 0x20 && (unsigned char)c != 0x7F);
        }
    }
}

} // namespace

// A content length near 4 GiB makes the client ask for a block of that
// size; it is only reserved, never touched. Flags given on the command line
// still override this default.
extern "C" int LLVMFuzzerInitialize(int* pnArgc, char*** pppszArgv)
{
    static std::vector<char*> s_Args;
    static char s_szMallocLimit[] = "-malloc_limit_mb=4200";
    s_Args.assign(*pppszArgv, *pppszArgv + *pnArgc);
    s_Args.insert(s_Args.begin() + 1, s_szMallocLimit);
    s_Args.push_back(nullptr);
    *pnArgc = (int)s_Args.size() - 1;
    *pppszArgv = s_Args.data();
    QZ_SetLogSink(DropLog, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t uSize)
{
    if (uSize < 2)
        return 0;
    const uint8_t byMode = pbyData[0];
    const size_t uPieceSize = 1 + (size_t)pbyData[1] * 16;
    if (byMode & 1)
        FuzzRedirect(pbyData + 2, uSize - 2);
    else
        FuzzResponse(pbyData + 2, uSize - 2, uPieceSize);
    return 0;
}
