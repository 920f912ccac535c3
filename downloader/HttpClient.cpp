// One HTTP/1.1 GET request over a non-blocking TCP connection, and the
// percent-encoding of request paths.
#include "HttpClient.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <vector>

#include "Downloader.h"
#include "QZFailLog.h"
#include "QZPlatform.h"
#include "XOsResolver.h"

#define QZ_THIS_FILE "HttpClient.cpp"

// The failure texts name it; here it takes the OS layer's type.
#undef INVALID_SOCKET
#define INVALID_SOCKET XOS_INVALID_SOCKET

namespace
{

const unsigned int HTTP_INITIAL_BUFFER_SIZE = 0x20000;
// The buffer of a body that goes to the sink in pieces.
const unsigned int HTTP_STREAM_BUFFER_SIZE = 0x40000;
// Received data without the end of a header that counts as too long.
const unsigned int HTTP_HEADER_LIMIT = 1024;
// The largest header plus body: one more byte must still fit in 32 bits.
const unsigned int HTTP_MAX_TOTAL_LENGTH = 0xFFFFFFFEu;
const int HTTP_SOCKET_RECV_BUFFER_SIZE = 65536;
// Kept-alive connections per host and port, and how long one may wait.
const size_t HTTP_POOL_PER_HOST = 4;
const uint32_t HTTP_POOL_IDLE_MS = 30000;

const char HTTP_REQUEST_FORMAT[] =
    "GET %s%s HTTP/1.1\r\n"
    "Host: %s:%d\r\n"
    "Connection: Keep-Alive\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)\r\n"
    "Accept: */*\r\n"
    "Accept-Language: zh-CN\r\n"
    "\r\n";

// The fixed lines, the terminator and the longest port ("-2147483648").
static_assert(sizeof(HTTP_REQUEST_FORMAT) + 11 <= HTTP_REQUEST_FIXED_SIZE, "the request's fixed lines do not fit");

bool IsRedirectCode(int nCode)
{
    return nCode == 301 || nCode == 302 || nCode == 303 || nCode == 307;
}

void LowercaseText(char* pszText)
{
    for (; *pszText; ++pszText)
    {
        if (*pszText >= 'A' && *pszText <= 'Z')
            *pszText = (char)(*pszText - 'A' + 'a');
    }
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number as the status line carries it: white space and a sign
// may lead, reading stops at the first non-digit, no digits give 0. Values
// beyond 32 bits saturate instead of overflowing.
int ReadSignedDecimal(const char* pszText)
{
    int64_t nValue = 0;
    bool bNegative = false;

    while (IsSpace(*pszText))
        ++pszText;
    if (*pszText == '+' || *pszText == '-')
        bNegative = (*pszText++ == '-');
    for (; *pszText >= '0' && *pszText <= '9'; ++pszText)
    {
        if (nValue <= INT64_C(0x80000000))
            nValue = nValue * 10 + (*pszText - '0');
    }
    if (bNegative)
        nValue = -nValue;
    if (nValue > INT32_MAX)
        return INT32_MAX;
    if (nValue < INT32_MIN)
        return INT32_MIN;
    return (int)nValue;
}

// The content length: white space may lead, then a plain decimal number
// that fits in 32 bits. Returns the count of numbers read (0 or 1), as the
// "%u" conversion reports it; a sign or a larger value reads as none.
int ReadContentLength(const char* pszText, unsigned int* puValue)
{
    uint64_t uValue = 0;

    while (IsSpace(*pszText))
        ++pszText;
    if (*pszText < '0' || *pszText > '9')
        return 0;
    for (; *pszText >= '0' && *pszText <= '9'; ++pszText)
    {
        uValue = uValue * 10 + (unsigned int)(*pszText - '0');
        if (uValue > 0xFFFFFFFFu)
            return 0;
    }
    *puValue = (unsigned int)uValue;
    return 1;
}

// A byte that must not reach a request line: it could end the line or add
// header lines to it.
bool HasControlOrSpace(const char* pszText)
{
    for (; *pszText; ++pszText)
    {
        unsigned char byChar = (unsigned char)*pszText;
        if (byChar <= 0x20 || byChar == 0x7F)
            return true;
    }
    return false;
}

// The peer's bytes made fit for a log line: at most uMaxLength of them,
// control bytes written as \xNN.
void EscapeForLog(const unsigned char* pbyData, size_t uLength, size_t uMaxLength, char* pszOut)
{
    static const char s_szHexDigits[] = "0123456789abcdef";

    if (uLength > uMaxLength)
        uLength = uMaxLength;
    for (size_t i = 0; i < uLength; ++i)
    {
        unsigned char byChar = pbyData[i];
        if (byChar < 0x20 || byChar == 0x7F)
        {
            *pszOut++ = '\\';
            *pszOut++ = 'x';
            *pszOut++ = s_szHexDigits[byChar >> 4];
            *pszOut++ = s_szHexDigits[byChar & 0x0F];
        }
        else
        {
            *pszOut++ = (char)byChar;
        }
    }
    *pszOut = '\0';
}

// Whether an HTTP/1.1 server keeps the connection after this response
// (the header text, lowercased): unless it says "connection: close".
bool IsKeptAlive(const char* pszHeader)
{
    const char* pszField = nullptr;
    const char* pszEnd = nullptr;

    if (strncmp(pszHeader, "http/1.1 ", 9) != 0)
        return false;
    for (pszField = strstr(pszHeader, "\r\nconnection:"); pszField; pszField = strstr(pszEnd, "\r\nconnection:"))
    {
        pszField += 13;
        pszEnd = strstr(pszField, "\r\n");
        if (!pszEnd)
            pszEnd = pszField + strlen(pszField);
        std::string strValue(pszField, (size_t)(pszEnd - pszField));
        if (strValue.find("close") != std::string::npos)
            return false;
    }
    return true;
}

} // namespace

// ------------------------------------------------------------ URL encoding

bool IsUrlSafeChar(unsigned char byChar)
{
    if (byChar >= 'A' && byChar <= 'Z')
        return true;
    if (byChar >= 'a' && byChar <= 'z')
        return true;
    if (byChar >= '0' && byChar <= '9')
        return true;
    switch (byChar)
    {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '_':
        return true;
    default:
        return false;
    }
}

std::string UrlEncode(const std::string& strText)
{
    static const char s_szHexDigits[] = "0123456789abcdef";
    std::string strResult;

    strResult.reserve(strText.size() * 3);
    for (char c : strText)
    {
        unsigned char byChar = (unsigned char)c;
        if (IsUrlSafeChar(byChar) || byChar == '/')
        {
            strResult += c;
        }
        else
        {
            strResult += '%';
            strResult += s_szHexDigits[byChar >> 4];
            strResult += s_szHexDigits[byChar & 0x0F];
        }
    }
    return strResult;
}

std::string ToUrlText(const QZWCHAR* pszText)
{
    XW2T Text(pszText, XENCODE_UTF8_RAW);
    return UrlEncode(std::string(Text.c_str(), Text.length()));
}

// -------------------------------------------------------------- connection

XOS_SOCKET ConnectServer(uint32_t uAddress, int nPort)
{
    XOS_SOCKET nSocket = XOsSocketCreateTcp();
    if (nSocket == XOS_INVALID_SOCKET)
        return XOS_INVALID_SOCKET;

    if (!XOsSocketSetNonBlocking(nSocket))
        goto Exit0;
    if (!XOsSocketSetRecvBufferSize(nSocket, HTTP_SOCKET_RECV_BUFFER_SIZE))
        goto Exit0;
    if (!XOsSocketConnectStart(nSocket, uAddress, nPort))
        goto Exit0;
    return nSocket;

Exit0:
    XOsSocketClose(nSocket);
    return XOS_INVALID_SOCKET;
}

// ------------------------------------------------------- the shared part

namespace
{
struct XPooledSocket
{
    std::string strHost;
    int nPort;
    XOS_SOCKET nSocket;
    uint32_t uSince;
};

struct XHttpNet
{
    int nReferences = 0;
    XOS_WAKE hWake = nullptr;
    XOS_RESOLVER hResolver = nullptr;
    std::vector<XPooledSocket> Pool;
};

std::mutex s_NetLock;
XHttpNet* s_pNet = nullptr;

bool IsPoolExpired(const XPooledSocket& Pooled, uint32_t uNow)
{
    return uNow - Pooled.uSince >= HTTP_POOL_IDLE_MS;
}

// A kept connection to host and port that still looks usable (nothing to
// read: a close or stray bytes would show), or XOS_INVALID_SOCKET.
XOS_SOCKET TakePooledSocket(const std::string& strHost, int nPort)
{
    std::lock_guard<std::mutex> Guard(s_NetLock);
    if (!s_pNet)
        return XOS_INVALID_SOCKET;
    uint32_t uNow = XOsTickCount();
    std::vector<XPooledSocket>& Pool = s_pNet->Pool;
    for (size_t i = Pool.size(); i-- > 0;)
    {
        if (Pool[i].nPort != nPort || Pool[i].strHost != strHost)
            continue;
        XPooledSocket Pooled = Pool[i];
        Pool.erase(Pool.begin() + (ptrdiff_t)i);
        if (!IsPoolExpired(Pooled, uNow) && XOsSocketPollReadable(Pooled.nSocket) == 0)
            return Pooled.nSocket;
        XOsSocketClose(Pooled.nSocket);
    }
    return XOS_INVALID_SOCKET;
}

// 1 when the pool took the socket.
int PoolSocket(const std::string& strHost, int nPort, XOS_SOCKET nSocket)
{
    std::lock_guard<std::mutex> Guard(s_NetLock);
    if (!s_pNet)
        return 0;
    uint32_t uNow = XOsTickCount();
    std::vector<XPooledSocket>& Pool = s_pNet->Pool;
    size_t uSame = 0;
    for (size_t i = Pool.size(); i-- > 0;)
    {
        if (IsPoolExpired(Pool[i], uNow))
        {
            XOsSocketClose(Pool[i].nSocket);
            Pool.erase(Pool.begin() + (ptrdiff_t)i);
        }
        else if (Pool[i].nPort == nPort && Pool[i].strHost == strHost)
        {
            ++uSame;
        }
    }
    if (uSame >= HTTP_POOL_PER_HOST)
        return 0;
    try
    {
        Pool.push_back(XPooledSocket{strHost, nPort, nSocket, uNow});
    }
    catch (...)
    {
        return 0;
    }
    return 1;
}
} // namespace

int HttpNetAcquire()
{
    std::lock_guard<std::mutex> Guard(s_NetLock);
    if (s_pNet)
    {
        ++s_pNet->nReferences;
        return 1;
    }
    XHttpNet* pNet = new (std::nothrow) XHttpNet;
    if (!pNet)
        return 0;
    pNet->hWake = XOsWakeCreate();
    pNet->hResolver = pNet->hWake ? XOsResolverCreate(pNet->hWake) : nullptr;
    if (!pNet->hResolver)
    {
        XOsWakeDestroy(pNet->hWake);
        delete pNet;
        return 0;
    }
    pNet->nReferences = 1;
    s_pNet = pNet;
    return 1;
}

void HttpNetRelease()
{
    std::lock_guard<std::mutex> Guard(s_NetLock);
    if (!s_pNet || --s_pNet->nReferences > 0)
        return;
    for (const XPooledSocket& Pooled : s_pNet->Pool)
        XOsSocketClose(Pooled.nSocket);
    // Returns at once, also while a lookup hangs.
    XOsResolverDestroy(s_pNet->hResolver);
    XOsWakeDestroy(s_pNet->hWake);
    delete s_pNet;
    s_pNet = nullptr;
}

XOS_WAKE HttpNetWake()
{
    std::lock_guard<std::mutex> Guard(s_NetLock);
    return s_pNet ? s_pNet->hWake : nullptr;
}

void HttpNetSignal()
{
    std::lock_guard<std::mutex> Guard(s_NetLock);
    if (s_pNet)
        XOsWakeSignal(s_pNet->hWake);
}

int HttpNetLookup(const char* pszHost, uint32_t* puAddress)
{
    std::lock_guard<std::mutex> Guard(s_NetLock);
    if (!s_pNet)
        return XOS_RESOLVE_FAILED;
    return XOsResolverLookup(s_pNet->hResolver, pszHost, puAddress);
}

void HttpNetForget(const char* pszHost)
{
    std::lock_guard<std::mutex> Guard(s_NetLock);
    if (s_pNet)
        XOsResolverForget(s_pNet->hResolver, pszHost);
}

int HttpNetPooledCount(const char* pszHost, int nPort)
{
    std::lock_guard<std::mutex> Guard(s_NetLock);
    int nCount = 0;
    if (s_pNet)
    {
        for (const XPooledSocket& Pooled : s_pNet->Pool)
            nCount += Pooled.nPort == nPort && Pooled.strHost == pszHost;
    }
    return nCount;
}

// -------------------------------------------------------------- the client

XHttpClient::XHttpClient(const QZWCHAR* pszHost, const QZWCHAR* pszUrlPathPrefix, const QZWCHAR* pszFileName,
                         int nPort)
    : m_nSocket(XOS_INVALID_SOCKET),
      m_pbyBuffer(nullptr),
      m_uBufferSize(HTTP_INITIAL_BUFFER_SIZE),
      m_pbyRecvPos(nullptr),
      m_bHeaderProcessed(0),
      m_pbyContent(nullptr),
      m_uContentLength(0),
      m_tLastActive(0),
      m_nTryCount(0),
      m_nRespondCode(0),
      m_nPort(nPort),
      m_nStage(HTTP_STAGE_IDLE),
      m_uConnectDeadline(0),
      m_tOpenTime(0),
      m_bFromPool(0),
      m_bRedirectAttempt(0),
      m_bKeepAlive(0),
      m_bNetHeld(0),
      m_uRequestLength(0),
      m_pBodySink(nullptr),
      m_bBodyStreamed(0),
      m_uBodyWritten(0)
{
    m_szRequest[0] = '\0';
    // A failed allocation leaves the buffer null; Open refuses to run then.
    m_pbyBuffer = (unsigned char*)malloc((size_t)m_uBufferSize + 1);
    m_pbyRecvPos = m_pbyBuffer;

    m_strHost = ToUrlText(pszHost);
    m_strUrlPath = ToUrlText((XWString(pszUrlPathPrefix) + pszFileName).c_str());
    m_strFileName = pszFileName;
    // Last: a constructor that throws runs no destructor to release it.
    m_bNetHeld = HttpNetAcquire();
}

XHttpClient::~XHttpClient()
{
    // Nothing else ends a connection left open: on POSIX no shut-down of the
    // network library does, on Windows only the process's last one.
    Close();
    EndBody();
    free(m_pbyBuffer);
    m_pbyBuffer = nullptr;
    if (m_bNetHeld)
        HttpNetRelease();
}

int XHttpClient::Open()
{
    int nResult = 0;
    int nRetCode = 0;
    QZ_FUNCTION("XHttpClient::Open");

    m_nStage = HTTP_STAGE_IDLE;
    m_bFromPool = 0;
    m_bRedirectAttempt = 0;
    m_bKeepAlive = 0;
    m_tOpenTime = XOsTimeSeconds();

    EndBody();
    QZLOG_PROCESS_ERROR(m_pbyBuffer);

    m_pbyRecvPos = m_pbyBuffer;
    m_bHeaderProcessed = 0;
    m_pbyContent = nullptr;
    m_uContentLength = 0;

    // The request is formatted before connecting, so that a request too long
    // leaves no idle connection behind.
    {
        // Kept until the connection stands and the request can leave.
        char(&szText)[HTTP_REQUEST_TEXT_SIZE] = m_szRequest;
        nRetCode = snprintf(szText, sizeof(szText), HTTP_REQUEST_FORMAT, m_strUrlPath.c_str(), m_strQuery.c_str(),
                            m_strHost.c_str(), (int)m_nPort);
        QZLOG_PROCESS_ERROR(nRetCode > 0 && nRetCode < _countof(szText));
    }
    m_uRequestLength = (unsigned int)nRetCode;

    // A kept connection first; if it turns out closed before any byte of the
    // response, a new one takes its place without costing an attempt.
    m_nSocket = TakePooledSocket(m_strHost, m_nPort);
    if (m_nSocket != XOS_INVALID_SOCKET)
    {
        m_bFromPool = 1;
        SendRequest();
    }
    else
    {
        Reconnect();
    }
    nResult = m_nStage != HTTP_STAGE_IDLE;

Exit0:
    ++m_nTryCount;
    return nResult;
}

void XHttpClient::Reconnect()
{
    m_bFromPool = 0;
    m_nStage = HTTP_STAGE_RESOLVING;
    m_uConnectDeadline = XOsTickCount() + HTTP_CONNECT_DEADLINE_MS;
    Advance();
}

// One step of an attempt before its request is out; never waits.
void XHttpClient::Advance()
{
    if (m_nStage == HTTP_STAGE_RESOLVING)
    {
        if (!StartConnect())
            return;
    }
    if (m_nStage != HTTP_STAGE_CONNECTING)
        return;

    int nConnected = XOsSocketPollConnected(m_nSocket);
    if (nConnected > 0)
    {
        SendRequest();
        return;
    }
    // Signed difference: right across the tick's wrap.
    if (nConnected < 0 || (int32_t)(XOsTickCount() - m_uConnectDeadline) >= 0)
        FailConnect(1);
}

// 1 once the connection is under way.
int XHttpClient::StartConnect()
{
    uint32_t uAddress = 0;
    int nResolved = m_bNetHeld ? HttpNetLookup(m_strHost.c_str(), &uAddress) : XOS_RESOLVE_FAILED;

    if (nResolved == XOS_RESOLVE_PENDING)
    {
        if ((int32_t)(XOsTickCount() - m_uConnectDeadline) >= 0)
            FailConnect(0);
        return 0;
    }
    if (nResolved != XOS_RESOLVE_DONE)
    {
        FailConnect(0);
        return 0;
    }
    m_nSocket = ConnectServer(uAddress, m_nPort);
    if (m_nSocket == XOS_INVALID_SOCKET)
    {
        FailConnect(1);
        return 0;
    }
    m_nStage = HTTP_STAGE_CONNECTING;
    return 1;
}

// The attempt ends as a connection that cannot be made ends it.
void XHttpClient::FailConnect(int bForgetHost)
{
    QZ_FUNCTION("XHttpClient::ProcessFileHeader");

    Close();
    m_nStage = HTTP_STAGE_IDLE;
    if (bForgetHost)
        HttpNetForget(m_strHost.c_str());
    // A redirect's new request that fails after Open has returned is logged
    // as one that fails inside it.
    if (m_bRedirectAttempt)
        QZLOG_FAILED("nRetCode");
}

// The request leaves once the connection stands; its failure is Open's,
// whenever it comes.
void XHttpClient::SendRequest()
{
    QZ_FUNCTION("XHttpClient::Open");

    m_nStage = HTTP_STAGE_REQUESTED;
    if (Send(m_szRequest, m_uRequestLength))
    {
        m_tLastActive = m_tOpenTime;
        return;
    }
    if (m_bFromPool)
    {
        Reconnect();
        return;
    }
    m_nStage = HTTP_STAGE_IDLE;
    QZLOG_FAILED("nRetCode");
    if (m_bRedirectAttempt)
        FailConnect(0);
}

int XHttpClient::GetWaitEvents() const
{
    if (m_nSocket == XOS_INVALID_SOCKET)
        return 0;
    if (m_nStage == HTTP_STAGE_CONNECTING)
        return XOS_WAIT_WRITABLE;
    // A full buffer is not read from: its socket would end every wait.
    if (m_nStage == HTTP_STAGE_REQUESTED && m_pbyRecvPos != m_pbyBuffer + m_uBufferSize)
        return XOS_WAIT_READABLE;
    return 0;
}

// A complete response: its connection serves the next request when the
// server keeps it.
void XHttpClient::Finish()
{
    if (m_nSocket != XOS_INVALID_SOCKET && m_bKeepAlive && PoolSocket(m_strHost, m_nPort, m_nSocket))
        m_nSocket = XOS_INVALID_SOCKET;
    Close();
}

void XHttpClient::Close()
{
    if (m_nSocket != XOS_INVALID_SOCKET)
    {
        XOsSocketClose(m_nSocket);
        m_nSocket = XOS_INVALID_SOCKET;
    }
    m_nStage = HTTP_STAGE_IDLE;
}

void XHttpClient::SetQuery(const QZWCHAR* pszQuery)
{
    XW2T Query(pszQuery, XENCODE_UTF8_RAW);
    m_strQuery.assign(Query.c_str(), Query.length());
}

int XHttpClient::Send(const char* pbyData, unsigned int uLength)
{
    while (uLength != 0)
    {
        int nChunk = uLength > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)uLength;
        int nSent = XOsSocketSend(m_nSocket, pbyData, nChunk);
        if (nSent <= 0)
        {
            Close();
            return 0;
        }
        pbyData += nSent;
        uLength -= (unsigned int)nSent;
    }
    return 1;
}

// ---------------------------------------------------------------- response

int XHttpClient::Recv(unsigned int uMaxBytes)
{
    int nReceived = 0;
    unsigned int uTaken = 0;
    QZ_FUNCTION("XHttpClient::Recv");

    QZLOG_PROCESS_ERROR(m_nSocket != INVALID_SOCKET);

    if (uMaxBytes > HTTP_RECV_STEP_BYTES)
        uMaxBytes = HTTP_RECV_STEP_BYTES;
    for (;;)
    {
        unsigned int uFree = (unsigned int)(m_pbyBuffer + m_uBufferSize - m_pbyRecvPos);
        if (m_bBodyStreamed)
        {
            // A full buffer, or the end of the body, goes to the sink; no
            // byte beyond the body is read.
            unsigned int uLeft = m_uContentLength - m_uBodyWritten - (unsigned int)(m_pbyRecvPos - m_pbyContent);
            if (uFree == 0 || uLeft == 0)
            {
                if (!WriteBodyPiece())
                {
                    Close();
                    break;
                }
                if (m_uBodyWritten == m_uContentLength)
                    break;
                continue;
            }
            if (uFree > uLeft)
                uFree = uLeft;
        }
        // What is left stays in the system's buffer, and its window holds
        // the server back.
        if (uFree > uMaxBytes - uTaken)
            uFree = uMaxBytes - uTaken;
        if (uFree == 0)
            break;

        // An error of the readiness test leaves the connection open.
        if (XOsSocketPollReadable(m_nSocket) != 1)
            break;

        int nRead = XOsSocketRecv(m_nSocket, m_pbyRecvPos, uFree > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)uFree);
        if (nRead <= 0)
        {
            // The server may close a kept connection at any moment: before
            // any byte of the response, a new connection takes over.
            int bRetry = m_bFromPool && m_pbyRecvPos == m_pbyBuffer;
            Close();
            if (bRetry)
                Reconnect();
            break;
        }
        m_pbyRecvPos += nRead;
        uTaken += (unsigned int)nRead;
        g_uDownloadedBytes.fetch_add((uint32_t)nRead, std::memory_order_relaxed);
        nReceived = 1;
    }
    return nReceived;

Exit0:
    return 0;
}

void XHttpClient::Poll(unsigned int uMaxBytes)
{
    if (IsConnecting())
    {
        Advance();
        return;
    }
    if (m_nSocket == XOS_INVALID_SOCKET || !Recv(uMaxBytes))
        return;

    m_tLastActive = XOsTimeSeconds();

    if (!m_bHeaderProcessed)
        ProcessFileHeader();
    else if (IsComplete())
        Finish();
}

void XHttpClient::ProcessFileHeader()
{
    int nRetCode = 0;
    unsigned int uContentLength = 0;
    unsigned int uHeaderLength = 0;
    unsigned int uReceived = 0;
    char* pszHeaderEnd = nullptr;
    unsigned char* pbyBuffer = nullptr;
    char szLocation[1024];
    QZ_FUNCTION("XHttpClient::ProcessFileHeader");

    // The spare byte behind the buffer holds the terminator even when full.
    *m_pbyRecvPos = 0;
    uReceived = (unsigned int)(m_pbyRecvPos - m_pbyBuffer);

    pszHeaderEnd = strstr((char*)m_pbyBuffer, "\r\n\r\n");
    if (!pszHeaderEnd)
    {
        // Counted in bytes, so that a zero byte cannot hold the connection.
        if (uReceived < HTTP_HEADER_LIMIT)
            return;

        char szEscaped[HTTP_HEADER_LIMIT * 4 + 1];
        EscapeForLog(m_pbyBuffer, uReceived, HTTP_HEADER_LIMIT, szEscaped);
        Log(LOG_ERROR, "Respond header too long:");
        Log(LOG_ERROR, "%s", szEscaped);
        goto Exit0;
    }

    *pszHeaderEnd = '\0';
    uHeaderLength = (unsigned int)((unsigned char*)pszHeaderEnd - m_pbyBuffer) + 4;

    nRetCode = ParseRespondHeader(&uContentLength);
    if (!nRetCode)
        goto Exit0;

    if (IsRedirectCode(m_nRespondCode))
    {
        Close();
        LowercaseText((char*)m_pbyBuffer);

        nRetCode = GetHeaderfield("location", szLocation, sizeof(szLocation));
        QZLOG_PROCESS_ERROR(nRetCode);

        nRetCode = ParseRedirectUrl(szLocation);
        QZLOG_PROCESS_ERROR(nRetCode);

        // A server that redirects in a loop would otherwise get a new request
        // in every pass, and the download would never be reported.
        nRetCode = m_nTryCount < HTTP_MAX_TRY_COUNT && Open();
        QZLOG_PROCESS_ERROR(nRetCode);
        m_bRedirectAttempt = 1;
        return;
    }

    m_bKeepAlive = IsKeptAlive((const char*)m_pbyBuffer);

    // A body too large for the buffer goes to the sink in pieces, through a
    // buffer of bounded size.
    if (m_pBodySink && uContentLength > m_uBufferSize - uHeaderLength)
    {
        if (m_uBufferSize < HTTP_STREAM_BUFFER_SIZE)
        {
            pbyBuffer = (unsigned char*)realloc(m_pbyBuffer, (size_t)HTTP_STREAM_BUFFER_SIZE + 1);
            QZLOG_PROCESS_ERROR(pbyBuffer);
            m_pbyRecvPos = pbyBuffer + uReceived;
            m_pbyBuffer = pbyBuffer;
            m_uBufferSize = HTTP_STREAM_BUFFER_SIZE;
        }
        QZLOG_PROCESS_ERROR(m_uBufferSize > uHeaderLength);

        nRetCode = m_pBodySink->BeginBody(this, uContentLength);
        if (!nRetCode)
            goto Exit0;
        m_bBodyStreamed = 1;
        m_uBodyWritten = 0;
        m_pbyContent = m_pbyBuffer + uHeaderLength;
        m_uContentLength = uContentLength;
        m_bHeaderProcessed = 1;
        return;
    }

    // Checked before adding, so that the spare byte can never wrap the
    // block's size to zero.
    if (uContentLength > HTTP_MAX_TOTAL_LENGTH - uHeaderLength)
    {
        QZLOG_FAILED("pbyBuffer");
        goto Exit0;
    }
    if (uHeaderLength + uContentLength > m_uBufferSize)
    {
        unsigned int uTotal = uHeaderLength + uContentLength;
        pbyBuffer = (unsigned char*)realloc(m_pbyBuffer, (size_t)uTotal + 1);
        QZLOG_PROCESS_ERROR(pbyBuffer);
        m_pbyRecvPos = pbyBuffer + uReceived;
        m_pbyBuffer = pbyBuffer;
        m_uBufferSize = uTotal;
    }

    m_pbyContent = m_pbyBuffer + uHeaderLength;
    m_uContentLength = uContentLength;
    if (IsComplete())
        Finish();
    m_bHeaderProcessed = 1;
    return;

Exit0:
    // Also ends a connection that a failed redirect request left open.
    Close();
}

bool XHttpClient::IsComplete() const
{
    if (m_bBodyStreamed)
        return m_uBodyWritten == m_uContentLength;
    return m_pbyContent != nullptr && m_pbyContent + m_uContentLength == m_pbyRecvPos;
}

// The body received so far goes to the sink, and the buffer takes the next
// piece in the same place.
int XHttpClient::WriteBodyPiece()
{
    unsigned int uSize = (unsigned int)(m_pbyRecvPos - m_pbyContent);

    if (uSize && !m_pBodySink->WriteBody(this, m_pbyContent, uSize))
        return 0;
    m_uBodyWritten += uSize;
    m_pbyRecvPos = m_pbyContent;
    return 1;
}

void XHttpClient::EndBody()
{
    if (!m_bBodyStreamed)
        return;
    m_pBodySink->AbortBody(this);
    m_bBodyStreamed = 0;
    m_uBodyWritten = 0;
}

int XHttpClient::ParseRespondHeader(unsigned int* puContentLength)
{
    int nResult = 0;
    int nRetCode = 0;
    unsigned int uContentLength = 0;
    char szValue[256];
    QZ_FUNCTION("XHttpClient::ParseRespondHeader");

    nRetCode = GetRespondCode(&m_nRespondCode);
    QZLOG_PROCESS_ERROR(nRetCode);

    if (IsRedirectCode(m_nRespondCode))
        return 1;
    if (m_nRespondCode != 200 && m_nRespondCode != 206)
        goto Exit0;

    LowercaseText((char*)m_pbyBuffer);

    nRetCode = GetHeaderfield("content-length", szValue, sizeof(szValue));
    QZLOG_PROCESS_ERROR(nRetCode);

    nRetCode = ReadContentLength(szValue, &uContentLength);
    QZLOG_PROCESS_ERROR(nRetCode == 1);

    *puContentLength = uContentLength;
    nResult = 1;

Exit0:
    if (!nResult)
        Log(LOG_ERROR, "%ls RespondCode %d", m_strFileName.c_str(), (int)m_nRespondCode);
    return nResult;
}

int XHttpClient::GetRespondCode(int* pnRespondCode)
{
    const char* pszText = (const char*)m_pbyBuffer;
    const char* pszLineEnd = nullptr;
    char* pszCodeBegin = nullptr;
    char* pszCodeEnd = nullptr;
    size_t nLen = 0;
    char szLine[128];
    QZ_FUNCTION("XHttpClient::GetRespondCode");

    pszLineEnd = strstr(pszText, "\r\n");
    QZLOG_PROCESS_ERROR(pszLineEnd);

    nLen = (size_t)(pszLineEnd - pszText);
    QZLOG_PROCESS_ERROR(nLen < sizeof(szLine));

    memcpy(szLine, pszText, nLen);
    szLine[nLen] = '\0';

    pszCodeBegin = strchr(szLine, ' ');
    QZLOG_PROCESS_ERROR(pszCodeBegin);

    pszCodeEnd = strchr(pszCodeBegin + 1, ' ');
    QZLOG_PROCESS_ERROR(pszCodeEnd);

    *pszCodeEnd = '\0';
    *pnRespondCode = ReadSignedDecimal(pszCodeBegin + 1);
    return 1;

Exit0:
    return 0;
}

int XHttpClient::GetHeaderfield(const char* pszFieldName, char* pszBuffer, unsigned int uBufferSize)
{
    const char* pszText = (const char*)m_pbyBuffer;
    const char* pszFieldBegin = nullptr;
    const char* pszValueBegin = nullptr;
    const char* pszValueEnd = nullptr;
    size_t uLen = strlen(pszFieldName);
    QZ_FUNCTION("XHttpClient::GetHeaderfield");

    pszFieldBegin = strstr(pszText, pszFieldName);
    QZLOG_PROCESS_ERROR(pszFieldBegin);

    // The last field line of a header ends with the header text.
    pszValueEnd = strstr(pszFieldBegin, "\r\n");
    if (!pszValueEnd)
        pszValueEnd = pszFieldBegin + strlen(pszFieldBegin);

    QZLOG_PROCESS_ERROR(pszValueEnd > pszFieldBegin + uLen);

    // The colon and one space are skipped unseen; a line that ends one byte
    // behind the name has an empty value.
    if ((size_t)(pszValueEnd - pszFieldBegin) < uLen + 2)
        pszValueBegin = pszValueEnd;
    else
        pszValueBegin = pszFieldBegin + uLen + 2;

    QZLOG_PROCESS_ERROR(pszValueEnd - pszValueBegin < (int)uBufferSize);

    memcpy(pszBuffer, pszValueBegin, (size_t)(pszValueEnd - pszValueBegin));
    pszBuffer[pszValueEnd - pszValueBegin] = '\0';
    return 1;

Exit0:
    return 0;
}

int XHttpClient::ParseRedirectUrl(const char* pszUrl)
{
    int nRetCode = 0;
    XOsUrlComponents Components;
    QZ_FUNCTION("XHttpClient::ParseRedirectUrl");

    {
        XT2W Url(pszUrl, XENCODE_GBK);
        m_strRedirectUrl.assign(Url.c_str(), Url.length());
    }

    // Such a byte would go raw into the next request line.
    nRetCode = !HasControlOrSpace(pszUrl);
    QZLOG_PROCESS_ERROR(nRetCode);

    nRetCode = XOsCrackUrl(m_strRedirectUrl.c_str(), m_strRedirectUrl.length(), &Components);
    QZLOG_PROCESS_ERROR(nRetCode);

    nRetCode = XWString(Components.wszScheme).compare(0, XOS_URL_SCHEME_LEN, QZW("http"));
    QZLOG_PROCESS_ERROR(nRetCode == 0);

    QZLOG_PROCESS_ERROR(Components.nPort > 0);

    {
        XW2T Host(Components.wszHostName, XENCODE_GBK);
        XW2T Path(Components.wszUrlPath, XENCODE_GBK);
        m_strHost.assign(Host.c_str(), Host.length());
        // A target without a path asks for the root.
        m_strUrlPath.assign(Path.c_str()[0] == '/' ? "" : "/");
        m_strUrlPath.append(Path.c_str(), Path.length());
    }
    m_nPort = Components.nPort;
    return 1;

Exit0:
    return 0;
}
