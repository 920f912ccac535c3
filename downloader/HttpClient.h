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

// The longest query text that a request carries, in bytes (a report's).
#define HTTP_MAX_QUERY_LENGTH 8191
// The longest file name that the file manager asks for, in UTF-16 units.
#define HTTP_MAX_FILE_NAME_UNITS 255
// A UTF-16 unit is at most 3 bytes of UTF-8, each percent-encoded.
#define HTTP_URL_BYTES_PER_UNIT 9
// Bytes of the request text, its terminator included: the fixed lines and
// the port, a host and a path prefix as long as a URL holds them, the
// longest file name and the longest query. A redirect's host and path,
// from a location field of less than 1024 bytes, are shorter.
#define HTTP_REQUEST_FIXED_SIZE 256
#define HTTP_REQUEST_TEXT_SIZE                                                                                      \
    (HTTP_REQUEST_FIXED_SIZE +                                                                                     \
     HTTP_URL_BYTES_PER_UNIT * (XOS_URL_HOST_LEN + XOS_URL_PATH_LEN + HTTP_MAX_FILE_NAME_UNITS) +                  \
     HTTP_MAX_QUERY_LENGTH)

class XHttpClient;

// Takes a body that does not fit the client's buffer, piece by piece, so
// that the buffer never grows to the size of the body. A client without one
// grows its buffer to hold the whole body.
class IHttpBodySink
{
public:
    // A body of uLength bytes begins; 0 ends the attempt.
    virtual int BeginBody(XHttpClient* pClient, unsigned int uLength) = 0;
    // Its next piece; 0 ends the attempt.
    virtual int WriteBody(XHttpClient* pClient, const unsigned char* pbyData, unsigned int uSize) = 0;
    // The body begun will not be taken whole: a new attempt starts, or the
    // client goes. Also called after the owner has taken it.
    virtual void AbortBody(XHttpClient* pClient) = 0;

protected:
    ~IHttpBodySink() {}
};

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

    // Set by the owner: where bodies too large for the buffer go.
    IHttpBodySink* m_pBodySink;
    // This attempt's body goes to the sink; m_pbyContent is then the start
    // of the piece in the buffer, and m_uContentLength the whole length.
    int m_bBodyStreamed;
    // Bytes of the body handed to the sink.
    unsigned int m_uBodyWritten;
    // The sink's own handle of the body, 0 for none.
    int m_nBodyHandle;

private:
    int WriteBodyPiece();
    void EndBody();

    XHttpClient(const XHttpClient&);
    XHttpClient& operator=(const XHttpClient&);
};

// A connected non-blocking socket, or XOS_INVALID_SOCKET.
XOS_SOCKET ConnectServer(const char* pszHost, int nPort);

std::string ToUrlText(const QZWCHAR* pszText);
std::string UrlEncode(const std::string& strText);
bool IsUrlSafeChar(unsigned char byChar);

#endif
