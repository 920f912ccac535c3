// One HTTP/1.1 GET request over a non-blocking TCP connection, and the
// percent-encoding of request paths.
#ifndef HTTPCLIENT_H
#define HTTPCLIENT_H

#include <string>

#include "QZTypes.h"
#include "XOs.h"

// Attempts of one download, the requests that follow redirects included.
#define HTTP_MAX_TRY_COUNT 5
// No bound on what one receive step takes.
#define HTTP_RECV_UNLIMITED 0xFFFFFFFFu

class XHttpClient
{
public:
    // nPort is the port of the server that the host names (80 by default).
    XHttpClient(const QZWCHAR* pszHost, const QZWCHAR* pszUrlPathPrefix, const QZWCHAR* pszFileName, int nPort = 80);
    ~XHttpClient();

    int Open();
    void Close();
    void SetQuery(const QZWCHAR* pszQuery);
    int Send(const char* pbyData, unsigned int uLength);

    // uMaxBytes bounds what this call takes from the connection.
    int Recv(unsigned int uMaxBytes = HTTP_RECV_UNLIMITED);
    void Poll(unsigned int uMaxBytes = HTTP_RECV_UNLIMITED);
    void ProcessFileHeader();
    bool IsComplete() const;
    int ParseRespondHeader(unsigned int* puContentLength);
    int GetRespondCode(int* pnRespondCode);
    int GetHeaderfield(const char* pszFieldName, char* pszBuffer, unsigned int uBufferSize);
    int ParseRedirectUrl(const char* pszUrl);

    XOS_SOCKET m_nSocket;
    unsigned char* m_pbyBuffer;
    unsigned int m_uBufferSize;
    unsigned char* m_pbyRecvPos;
    int m_bHeaderProcessed;
    unsigned char* m_pbyContent;
    unsigned int m_uContentLength;
    std::string m_strHost;
    std::string m_strUrlPath;
    std::string m_strQuery;
    XWString m_strFileName;
    int64_t m_tLastActive;
    int32_t m_nTryCount;
    int32_t m_nRespondCode;
    int32_t m_nPort;
    XWString m_strRedirectUrl;

private:
    XHttpClient(const XHttpClient&);
    XHttpClient& operator=(const XHttpClient&);
};

// A connected non-blocking socket, or XOS_INVALID_SOCKET.
XOS_SOCKET ConnectServer(const char* pszHost, int nPort);

std::string ToUrlText(const QZWCHAR* pszText);
std::string UrlEncode(const std::string& strText);
bool IsUrlSafeChar(unsigned char byChar);

#endif
