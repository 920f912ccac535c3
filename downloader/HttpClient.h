// One HTTP/1.1 GET request over a non-blocking TCP connection.
#ifndef HTTPCLIENT_H
#define HTTPCLIENT_H

#include <string>

// Whoever owns clients holds their shared part too.
#include "HttpConnector.h"
#include "QZTypes.h"
#include "XOs.h"
#include "XOsTls.h"

// Attempts of one download, the requests that follow redirects included.
#define HTTP_MAX_TRY_COUNT 5
// Milliseconds an attempt may take to resolve its host, connect and, for
// https, finish the TLS handshake.
#define HTTP_CONNECT_DEADLINE_MS 15000u

// Where an attempt stands before its response.
enum EHttpStage
{
    HTTP_STAGE_IDLE = 0,    // no attempt under way
    HTTP_STAGE_RESOLVING,   // waiting for the host's address
    HTTP_STAGE_CONNECTING,  // connection under way
    HTTP_STAGE_HANDSHAKE,   // https: the TLS handshake under way
    HTTP_STAGE_REQUESTED,   // the request is out
};
// No bound on what one receive step takes beyond HTTP_RECV_STEP_BYTES.
#define HTTP_RECV_UNLIMITED 0xFFFFFFFFu
// The most that one receive step takes, whatever its bound: a peer faster
// than the body's sink must not keep one download in the worker's pass.
#define HTTP_RECV_STEP_BYTES 0x40000u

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
    // An attempt ended after uFrom bytes of the body: 1 when the sink keeps
    // them for the next attempt, which asks for the rest; 0 aborts the body
    // and the next attempt begins again.
    virtual int ResumeBody(XHttpClient* pClient, unsigned int uFrom)
    {
        (void)pClient;
        (void)uFrom;
        return 0;
    }

protected:
    ~IHttpBodySink() {}
};

class XHttpClient
{
public:
    // nPort is the port of the server that the host names (80 by default);
    // bTls asks for https.
    XHttpClient(const QZWCHAR* pszHost, const QZWCHAR* pszUrlPathPrefix, const QZWCHAR* pszFileName, int nPort = 80,
                int bTls = 0);
    ~XHttpClient();

    // Starts an attempt and returns at once: 1 while it is under way (or its
    // request already sent), 0 when it failed at once. Poll carries it on.
    int Open();
    void Close();
    void SetQuery(const QZWCHAR* pszQuery);
    int Send(const char* pbyData, unsigned int uLength);

    // uMaxBytes bounds what this call takes from the connection, never more
    // than HTTP_RECV_STEP_BYTES.
    int Recv(unsigned int uMaxBytes = HTTP_RECV_UNLIMITED);
    void Poll(unsigned int uMaxBytes = HTTP_RECV_UNLIMITED);
    void ProcessFileHeader();
    bool IsComplete() const;
    // Before the first attempt: uFrom bytes of the body, of uTotal, are in
    // the sink already (left by an earlier run); the attempt asks for the
    // rest, as after a broken one.
    void ContinueBody(unsigned int uFrom, unsigned int uTotal);
    // Resolving, connecting or in the TLS handshake: the attempt goes on
    // without a response's data, and its own deadline ends it.
    bool IsConnecting() const
    {
        return m_nStage == HTTP_STAGE_RESOLVING || m_nStage == HTTP_STAGE_CONNECTING ||
               m_nStage == HTTP_STAGE_HANDSHAKE;
    }
    // What the worker's wait watches on the socket (XOS_WAIT_...), 0 for
    // nothing.
    int GetWaitEvents() const;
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

    int32_t m_nStage;
    // XOsTickCount by which the connection must stand.
    uint32_t m_uConnectDeadline;
    // When Open started the attempt; the inactivity rule counts from it.
    int64_t m_tOpenTime;
    // The socket came from the pool of kept-alive connections.
    int32_t m_bFromPool;
    // The attempt follows a redirect: its failure is the redirect's.
    int32_t m_bRedirectAttempt;
    // The response may leave its connection open for the next request.
    int32_t m_bKeepAlive;
    int32_t m_bNetHeld;
    unsigned int m_uRequestLength;
    // Sized so that every name the file manager asks for fits, and every
    // report's query.
    char m_szRequest[HTTP_REQUEST_TEXT_SIZE];
    // Set by the owner: where bodies too large for the buffer go.
    IHttpBodySink* m_pBodySink;
    // This attempt's body goes to the sink; m_pbyContent is then the start
    // of the piece in the buffer, and m_uContentLength the whole length.
    int m_bBodyStreamed;
    // Bytes of the body handed to the sink.
    unsigned int m_uBodyWritten;
    // Resolves the host and makes the connection of an attempt; while it
    // runs, m_nSocket shows its latest connection under way.
    XHttpConnector m_Connector;
    // This attempt asks for the rest of a streamed body from this byte (0:
    // the whole body); m_uBodyTotal is that body's whole length.
    unsigned int m_uResumeFrom;
    unsigned int m_uBodyTotal;

    // https: the connection carries a TLS session (m_hTls once it stands).
    int32_t m_bTls;
    XOS_TLS m_hTls;
    // XOS_TLS_FAILURE_... of the last attempt that TLS ended; the report
    // names it.
    int32_t m_nTlsFailure;

private:
    void Advance();
    void StartHandshake();
    void StepHandshake();
    void FailTls(int nFailure);
    int TransportSend(const char* pbyData, int nLength);
    void SendRequest();
    void FailConnect(int bForgetHost);
    void Reconnect();
    void Finish();
    int WriteBodyPiece();
    void EndBody();
    // Whether a body that broke off can go on in the next attempt.
    void KeepBodyForResume();
    // 1 when a 206 answer continues the body at m_uResumeFrom with the
    // same total.
    int ContinuesBody(unsigned int uContentLength);

    XHttpClient(const XHttpClient&);
    XHttpClient& operator=(const XHttpClient&);
};

#endif
