// TLS sessions on OpenSSL: the system's trusted roots (its default paths,
// which SSL_CERT_FILE and SSL_CERT_DIR override), the host checked by
// OpenSSL's own name and address matching, and a socket BIO of our own that
// sends with MSG_NOSIGNAL, so that a peer's close never raises SIGPIPE.
#include "XOsTls.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

struct XOsTls
{
    SSL* pSsl;
    int nWaitEvents;
    int nFailure;
    int bHandshakeDone;
};

namespace
{

std::mutex s_ContextLock;
SSL_CTX* s_pContext = nullptr;
// The trust settings that s_pContext was made with: a change makes a new one.
std::string s_strCertFile;
std::string s_strCertDir;
BIO_METHOD* s_pBioMethod = nullptr;

int SocketOfBio(BIO* pBio)
{
    return (int)(intptr_t)BIO_get_data(pBio);
}

int BioWrite(BIO* pBio, const char* pbyData, int nLength)
{
    BIO_clear_retry_flags(pBio);
    for (;;)
    {
        ssize_t nSent = send(SocketOfBio(pBio), pbyData, (size_t)nLength, MSG_NOSIGNAL);
        if (nSent >= 0)
            return (int)nSent;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(pBio);
        return -1;
    }
}

int BioRead(BIO* pBio, char* pbyBuffer, int nLength)
{
    BIO_clear_retry_flags(pBio);
    for (;;)
    {
        ssize_t nReceived = recv(SocketOfBio(pBio), pbyBuffer, (size_t)nLength, 0);
        if (nReceived >= 0)
            return (int)nReceived;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(pBio);
        return -1;
    }
}

long BioControl(BIO* pBio, int nCommand, long nNumber, void* pvArgument)
{
    // Flushing a socket has nothing to do; nothing else is asked of it.
    return nCommand == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* pBio)
{
    BIO_set_init(pBio, 1);
    return 1;
}

const char* EnvText(const char* pszName)
{
    const char* pszValue = getenv(pszName);
    return pszValue ? pszValue : "";
}

// A new reference to the context of the present trust settings.
SSL_CTX* TakeContext()
{
    std::lock_guard<std::mutex> Guard(s_ContextLock);
    const char* pszFile = EnvText(X509_get_default_cert_file_env());
    const char* pszDir = EnvText(X509_get_default_cert_dir_env());

    if (!s_pBioMethod)
    {
        BIO_METHOD* pMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qz socket");
        if (!pMethod)
            return nullptr;
        BIO_meth_set_write(pMethod, BioWrite);
        BIO_meth_set_read(pMethod, BioRead);
        BIO_meth_set_ctrl(pMethod, BioControl);
        BIO_meth_set_create(pMethod, BioCreate);
        s_pBioMethod = pMethod;
    }
    if (s_pContext && (s_strCertFile != pszFile || s_strCertDir != pszDir))
    {
        SSL_CTX_free(s_pContext);
        s_pContext = nullptr;
    }
    if (!s_pContext)
    {
        SSL_CTX* pContext = SSL_CTX_new(TLS_client_method());
        if (!pContext)
            return nullptr;
        if (!SSL_CTX_set_min_proto_version(pContext, TLS1_2_VERSION) ||
            !SSL_CTX_set_default_verify_paths(pContext))
        {
            SSL_CTX_free(pContext);
            return nullptr;
        }
        SSL_CTX_set_verify(pContext, SSL_VERIFY_PEER, nullptr);
        // A session that fails here says why by its verify result; the
        // errors queued behind it are not the next call's.
        ERR_clear_error();
        s_pContext = pContext;
        s_strCertFile = pszFile;
        s_strCertDir = pszDir;
    }
    SSL_CTX_up_ref(s_pContext);
    return s_pContext;
}

int FailureOfVerify(long nResult)
{
    switch (nResult)
    {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
        return XOS_TLS_FAILURE_NAME;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return XOS_TLS_FAILURE_EXPIRED;
    default:
        return XOS_TLS_FAILURE_UNTRUSTED;
    }
}

// After a failed call of the session: the wait it needs, or its failure.
int OnSslError(XOsTls* pTls, int nRetCode, int nFailure)
{
    int nError = SSL_get_error(pTls->pSsl, nRetCode);
    // The queue belongs to this thread; the next session's calls start clean.
    ERR_clear_error();
    if (nError == SSL_ERROR_WANT_READ)
    {
        pTls->nWaitEvents = XOS_WAIT_READABLE;
        return XOS_TLS_WOULD_BLOCK;
    }
    if (nError == SSL_ERROR_WANT_WRITE)
    {
        pTls->nWaitEvents = XOS_WAIT_WRITABLE;
        return XOS_TLS_WOULD_BLOCK;
    }
    if (nError == SSL_ERROR_ZERO_RETURN)
        return 0;
    pTls->nFailure = nFailure;
    return -1;
}

} // namespace

XOS_TLS XOsTlsCreate(XOS_SOCKET nSocket, const char* pszHost)
{
    XOsTls* pTls = nullptr;
    SSL_CTX* pContext = nullptr;
    BIO* pBio = nullptr;
    std::string strHost = pszHost ? pszHost : "";
    unsigned char byAddress[16];
    int bAddress = 0;

    if (strHost.size() >= 2 && strHost[0] == '[' && strHost[strHost.size() - 1] == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    if (strHost.empty())
        return nullptr;
    bAddress = inet_pton(AF_INET, strHost.c_str(), byAddress) == 1 || inet_pton(AF_INET6, strHost.c_str(), byAddress) == 1;

    pContext = TakeContext();
    if (!pContext)
        return nullptr;
    pTls = (XOsTls*)calloc(1, sizeof(XOsTls));
    if (!pTls)
        goto Exit0;
    pTls->pSsl = SSL_new(pContext);
    if (!pTls->pSsl)
        goto Exit0;
    pBio = BIO_new(s_pBioMethod);
    if (!pBio)
        goto Exit0;
    BIO_set_data(pBio, (void*)(intptr_t)nSocket);
    SSL_set_bio(pTls->pSsl, pBio, pBio);

    // An address is matched as an address and never sent as SNI.
    if (bAddress)
    {
        if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pTls->pSsl), strHost.c_str()))
            goto Exit0;
    }
    else
    {
        if (!SSL_set_tlsext_host_name(pTls->pSsl, strHost.c_str()) || !SSL_set1_host(pTls->pSsl, strHost.c_str()))
            goto Exit0;
        // A wildcard covers one label only.
        SSL_set_hostflags(pTls->pSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    SSL_set_connect_state(pTls->pSsl);
    pTls->nWaitEvents = XOS_WAIT_WRITABLE;
    SSL_CTX_free(pContext);
    return pTls;

Exit0:
    ERR_clear_error();
    if (pTls)
    {
        if (pTls->pSsl)
            SSL_free(pTls->pSsl);
        free(pTls);
    }
    SSL_CTX_free(pContext);
    return nullptr;
}

void XOsTlsDestroy(XOS_TLS hTls)
{
    if (!hTls)
        return;
    // One try, never a wait; a session that failed sends nothing more.
    if (hTls->bHandshakeDone && hTls->nFailure == XOS_TLS_FAILURE_NONE)
        SSL_shutdown(hTls->pSsl);
    ERR_clear_error();
    SSL_free(hTls->pSsl);
    free(hTls);
}

int XOsTlsHandshake(XOS_TLS hTls)
{
    if (hTls->bHandshakeDone)
        return 1;
    if (hTls->nFailure != XOS_TLS_FAILURE_NONE)
        return -1;
    int nRetCode = SSL_do_handshake(hTls->pSsl);
    if (nRetCode == 1)
    {
        hTls->bHandshakeDone = 1;
        hTls->nWaitEvents = XOS_WAIT_READABLE;
        return 1;
    }
    long nVerify = SSL_get_verify_result(hTls->pSsl);
    nRetCode = OnSslError(hTls, nRetCode, XOS_TLS_FAILURE_HANDSHAKE);
    if (nRetCode == XOS_TLS_WOULD_BLOCK)
        return 0;
    // The certificate's check failed: its reason is the failure's.
    hTls->nFailure = nVerify != X509_V_OK ? FailureOfVerify(nVerify) : XOS_TLS_FAILURE_HANDSHAKE;
    return -1;
}

int XOsTlsWaitEvents(XOS_TLS hTls)
{
    return hTls->nWaitEvents;
}

int XOsTlsFailure(XOS_TLS hTls)
{
    return hTls->nFailure;
}

int XOsTlsSend(XOS_TLS hTls, const void* pvData, int nLength)
{
    if (nLength <= 0)
        return nLength == 0 ? 0 : -1;
    if (!hTls->bHandshakeDone || hTls->nFailure != XOS_TLS_FAILURE_NONE)
        return -1;
    int nRetCode = SSL_write(hTls->pSsl, pvData, nLength);
    if (nRetCode > 0)
        return nRetCode;
    nRetCode = OnSslError(hTls, nRetCode, XOS_TLS_FAILURE_CUT);
    return nRetCode == 0 ? -1 : nRetCode;
}

int XOsTlsRecv(XOS_TLS hTls, void* pvBuffer, int nLength)
{
    if (nLength <= 0)
        return -1;
    if (!hTls->bHandshakeDone || hTls->nFailure != XOS_TLS_FAILURE_NONE)
        return -1;
    int nRetCode = SSL_read(hTls->pSsl, pvBuffer, nLength);
    if (nRetCode > 0)
        return nRetCode;
    // An end of the socket without TLS's close is SSL_ERROR_SYSCALL (or
    // SSL_ERROR_SSL with "unexpected eof" in OpenSSL 3): never a clean end.
    return OnSslError(hTls, nRetCode, XOS_TLS_FAILURE_CUT);
}

int XOsTlsPending(XOS_TLS hTls)
{
    return SSL_pending(hTls->pSsl);
}
