// TLS sessions on Schannel through SSPI, over the caller's non-blocking
// socket: the handshake's tokens and the records go through buffers of our
// own, so that no call waits. The certificate is checked by the system's
// chain engine (CertGetCertificateChain, CERT_CHAIN_POLICY_SSL with the
// host), revocation from the cache only: nothing is fetched on the worker.
#define SECURITY_WIN32

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
#include <sspi.h>

#include "XOsTls.h"

namespace
{
// The largest TLS record with its header and trailer.
const size_t TLS_RECORD_LIMIT = 16384 + 2048;
const DWORD TLS_CONTEXT_FLAGS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;
} // namespace

struct XOsTls
{
    SOCKET nSocket = INVALID_SOCKET;
    CredHandle hCredentials;
    int bCredentials = 0;
    CtxtHandle hContext;
    int bContext = 0;
    // The name sent as SNI and checked; empty for an address literal.
    std::wstring strTarget;
    // The host the certificate must name (a name or an address).
    std::wstring strHost;
    SecPkgContext_StreamSizes Sizes;
    // Received bytes that Schannel has not taken yet.
    std::vector<char> In;
    // Bytes to send: handshake tokens, records.
    std::vector<char> Out;
    size_t uOutSent = 0;
    // Decrypted bytes not handed out yet.
    std::vector<char> Plain;
    size_t uPlainPos = 0;
    int nWaitEvents = XOS_WAIT_WRITABLE;
    int nFailure = XOS_TLS_FAILURE_NONE;
    int bHandshakeDone = 0;
    int bTokenSent = 0;
};

namespace
{

// Sends what is queued; 1 when it all went, 0 when the socket is full, -1
// on error.
int Flush(XOsTls* pTls)
{
    while (pTls->uOutSent < pTls->Out.size())
    {
        int nSent = send(pTls->nSocket, pTls->Out.data() + pTls->uOutSent,
                         (int)(pTls->Out.size() - pTls->uOutSent), 0);
        if (nSent == SOCKET_ERROR)
        {
            if (WSAGetLastError() == WSAEWOULDBLOCK)
            {
                pTls->nWaitEvents = XOS_WAIT_WRITABLE;
                return 0;
            }
            return -1;
        }
        pTls->uOutSent += (size_t)nSent;
    }
    pTls->Out.clear();
    pTls->uOutSent = 0;
    return 1;
}

// Reads what the socket holds into In: 1 for bytes, 0 when nothing is
// there, -1 when the peer closed or on error.
int Fill(XOsTls* pTls)
{
    size_t uOld = pTls->In.size();
    if (uOld >= TLS_RECORD_LIMIT * 2)
        return -1;
    pTls->In.resize(uOld + TLS_RECORD_LIMIT);
    int nRead = recv(pTls->nSocket, pTls->In.data() + uOld, (int)TLS_RECORD_LIMIT, 0);
    if (nRead == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
    {
        pTls->In.resize(uOld);
        pTls->nWaitEvents = XOS_WAIT_READABLE;
        return 0;
    }
    if (nRead <= 0)
    {
        pTls->In.resize(uOld);
        return -1;
    }
    pTls->In.resize(uOld + (size_t)nRead);
    return 1;
}

void QueueToken(XOsTls* pTls, SecBuffer* pBuffer)
{
    if (pBuffer->pvBuffer && pBuffer->cbBuffer)
    {
        const char* pbyToken = (const char*)pBuffer->pvBuffer;
        pTls->Out.insert(pTls->Out.end(), pbyToken, pbyToken + pBuffer->cbBuffer);
    }
    if (pBuffer->pvBuffer)
        FreeContextBuffer(pBuffer->pvBuffer);
    pBuffer->pvBuffer = nullptr;
}

// Keeps the bytes behind what Schannel took (an extra buffer), drops the
// rest.
void KeepExtra(XOsTls* pTls, const SecBuffer* pBuffers, int nBuffers)
{
    for (int i = 0; i < nBuffers; ++i)
    {
        if (pBuffers[i].BufferType == SECBUFFER_EXTRA && pBuffers[i].cbBuffer <= pTls->In.size())
        {
            pTls->In.erase(pTls->In.begin(), pTls->In.end() - (ptrdiff_t)pBuffers[i].cbBuffer);
            return;
        }
    }
    pTls->In.clear();
}

int FailureOfPolicy(DWORD dwError)
{
    switch (dwError)
    {
    case (DWORD)CERT_E_CN_NO_MATCH:
    case (DWORD)CERT_E_WRONG_USAGE:
        return XOS_TLS_FAILURE_NAME;
    case (DWORD)CERT_E_EXPIRED:
    case (DWORD)CERT_E_VALIDITYPERIODNESTING:
        return XOS_TLS_FAILURE_EXPIRED;
    default:
        return XOS_TLS_FAILURE_UNTRUSTED;
    }
}

// The policy's verdict on a chain built with the given flags; 0 when it
// passes. *pdwChainStatus: the chain's trust errors.
DWORD CheckChain(XOsTls* pTls, PCCERT_CONTEXT pCertificate, DWORD dwFlags, DWORD* pdwChainStatus)
{
    DWORD dwError = (DWORD)CERT_E_UNTRUSTEDROOT;
    PCCERT_CHAIN_CONTEXT pChain = nullptr;
    CERT_CHAIN_PARA ChainPara;
    CERT_CHAIN_POLICY_PARA PolicyPara;
    CERT_CHAIN_POLICY_STATUS PolicyStatus;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA SslPara;
    LPSTR pszUsages[] = {(LPSTR)szOID_PKIX_KP_SERVER_AUTH};

    *pdwChainStatus = 0;
    memset(&ChainPara, 0, sizeof(ChainPara));
    ChainPara.cbSize = sizeof(ChainPara);
    ChainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    ChainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    ChainPara.RequestedUsage.Usage.rgpszUsageIdentifier = pszUsages;
    if (!CertGetCertificateChain(nullptr, pCertificate, nullptr, pCertificate->hCertStore, &ChainPara, dwFlags,
                                 nullptr, &pChain))
        return dwError;
    *pdwChainStatus = pChain->TrustStatus.dwErrorStatus;

    memset(&SslPara, 0, sizeof(SslPara));
    SslPara.cbSize = sizeof(SslPara);
    SslPara.dwAuthType = AUTHTYPE_SERVER;
    SslPara.pwszServerName = (WCHAR*)pTls->strHost.c_str();
    memset(&PolicyPara, 0, sizeof(PolicyPara));
    PolicyPara.cbSize = sizeof(PolicyPara);
    // A revocation state that the cache cannot tell is no refusal.
    PolicyPara.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    PolicyPara.pvExtraPolicyPara = &SslPara;
    memset(&PolicyStatus, 0, sizeof(PolicyStatus));
    PolicyStatus.cbSize = sizeof(PolicyStatus);
    if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, pChain, &PolicyPara, &PolicyStatus))
        dwError = PolicyStatus.dwError;
    CertFreeCertificateChain(pChain);
    return dwError;
}

// The server's certificate against the system's roots and the host.
int CheckCertificate(XOsTls* pTls)
{
    const DWORD dwRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    PCCERT_CONTEXT pCertificate = nullptr;
    DWORD dwChainStatus = 0;
    DWORD dwError = 0;

    if (QueryContextAttributesW(&pTls->hContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pCertificate) != SEC_E_OK ||
        !pCertificate)
        return XOS_TLS_FAILURE_HANDSHAKE;

    // Revocation only from what is cached: a fetch of a list or an issuer
    // would hold the worker.
    dwError = CheckChain(pTls, pCertificate,
                         CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL |
                             CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT,
                         &dwChainStatus);
    // A policy that stops at an unknown revocation state (Wine's does, the
    // flag above notwithstanding) has not looked at the name yet: the chain
    // is checked again without revocation.
    if ((dwError == (DWORD)CERT_E_REVOCATION_FAILURE || dwError == (DWORD)CRYPT_E_REVOCATION_OFFLINE ||
         dwError == (DWORD)CRYPT_E_NO_REVOCATION_CHECK) &&
        (dwChainStatus & ~dwRevocationUnknown) == 0)
        dwError = CheckChain(pTls, pCertificate, CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, &dwChainStatus);
    CertFreeCertificateContext(pCertificate);
    return dwError == 0 ? XOS_TLS_FAILURE_NONE : FailureOfPolicy(dwError);
}

int Fail(XOsTls* pTls, int nFailure)
{
    pTls->nFailure = nFailure;
    return -1;
}

} // namespace

XOS_TLS XOsTlsCreate(XOS_SOCKET nSocket, const char* pszHost)
{
    XOsTls* pTls = new (std::nothrow) XOsTls;
    SCHANNEL_CRED Credentials;
    std::string strHost = pszHost ? pszHost : "";
    unsigned char byAddress[16];

    if (!pTls)
        return nullptr;
    if (strHost.size() >= 2 && strHost[0] == '[' && strHost[strHost.size() - 1] == ']')
        strHost = strHost.substr(1, strHost.size() - 2);
    if (strHost.empty())
        goto Exit0;
    pTls->nSocket = (SOCKET)nSocket;
    pTls->strHost.assign(strHost.begin(), strHost.end());
    // An address literal is checked but never sent as SNI.
    if (inet_pton(AF_INET, strHost.c_str(), byAddress) != 1 && inet_pton(AF_INET6, strHost.c_str(), byAddress) != 1)
        pTls->strTarget = pTls->strHost;

    memset(&Credentials, 0, sizeof(Credentials));
    Credentials.dwVersion = SCHANNEL_CRED_VERSION;
    Credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    // The chain is checked here, with the host, after the handshake.
    Credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    if (AcquireCredentialsHandleW(nullptr, (SEC_WCHAR*)UNISP_NAME_W, SECPKG_CRED_OUTBOUND, nullptr, &Credentials,
                                  nullptr, nullptr, &pTls->hCredentials, nullptr) != SEC_E_OK)
        goto Exit0;
    pTls->bCredentials = 1;
    return pTls;

Exit0:
    delete pTls;
    return nullptr;
}

void XOsTlsDestroy(XOS_TLS hTls)
{
    if (!hTls)
        return;
    if (hTls->bContext)
    {
        // TLS's close, once, if the socket takes it now.
        if (hTls->bHandshakeDone && hTls->nFailure == XOS_TLS_FAILURE_NONE)
        {
            DWORD dwType = SCHANNEL_SHUTDOWN;
            SecBuffer Buffer = {sizeof(dwType), SECBUFFER_TOKEN, &dwType};
            SecBufferDesc Desc = {SECBUFFER_VERSION, 1, &Buffer};
            if (ApplyControlToken(&hTls->hContext, &Desc) == SEC_E_OK)
            {
                SecBuffer Token = {0, SECBUFFER_TOKEN, nullptr};
                SecBufferDesc TokenDesc = {SECBUFFER_VERSION, 1, &Token};
                DWORD dwAttributes = 0;
                SECURITY_STATUS nStatus = InitializeSecurityContextW(
                    &hTls->hCredentials, &hTls->hContext, nullptr, TLS_CONTEXT_FLAGS, 0, 0, nullptr, 0, nullptr,
                    &TokenDesc, &dwAttributes, nullptr);
                if (nStatus == SEC_E_OK || nStatus == SEC_I_CONTINUE_NEEDED)
                {
                    QueueToken(hTls, &Token);
                    Flush(hTls);
                }
                else if (Token.pvBuffer)
                {
                    FreeContextBuffer(Token.pvBuffer);
                }
            }
        }
        DeleteSecurityContext(&hTls->hContext);
    }
    if (hTls->bCredentials)
        FreeCredentialsHandle(&hTls->hCredentials);
    delete hTls;
}

int XOsTlsHandshake(XOS_TLS hTls)
{
    if (hTls->nFailure != XOS_TLS_FAILURE_NONE)
        return -1;
    for (;;)
    {
        int nFlushed = Flush(hTls);
        if (nFlushed < 0)
            return Fail(hTls, XOS_TLS_FAILURE_HANDSHAKE);
        if (nFlushed == 0)
            return 0;
        if (hTls->bHandshakeDone)
            return 1;

        SECURITY_STATUS nStatus;
        SecBuffer OutBuffer = {0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc OutDesc = {SECBUFFER_VERSION, 1, &OutBuffer};
        DWORD dwAttributes = 0;
        WCHAR* pszTarget = hTls->strTarget.empty() ? nullptr : (WCHAR*)hTls->strTarget.c_str();
        if (!hTls->bTokenSent)
        {
            nStatus = InitializeSecurityContextW(&hTls->hCredentials, nullptr, pszTarget, TLS_CONTEXT_FLAGS, 0, 0,
                                                 nullptr, 0, &hTls->hContext, &OutDesc, &dwAttributes, nullptr);
            hTls->bTokenSent = 1;
            if (nStatus == SEC_I_CONTINUE_NEEDED || nStatus == SEC_E_OK)
                hTls->bContext = 1;
        }
        else
        {
            if (hTls->In.empty())
            {
                int nFilled = Fill(hTls);
                if (nFilled < 0)
                    return Fail(hTls, XOS_TLS_FAILURE_HANDSHAKE);
                if (nFilled == 0)
                    return 0;
            }
            SecBuffer InBuffers[2] = {{(unsigned long)hTls->In.size(), SECBUFFER_TOKEN, hTls->In.data()},
                                      {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc InDesc = {SECBUFFER_VERSION, 2, InBuffers};
            nStatus = InitializeSecurityContextW(&hTls->hCredentials, &hTls->hContext, pszTarget, TLS_CONTEXT_FLAGS,
                                                 0, 0, &InDesc, 0, nullptr, &OutDesc, &dwAttributes, nullptr);
            if (nStatus == SEC_E_INCOMPLETE_MESSAGE)
            {
                int nFilled = Fill(hTls);
                if (nFilled < 0)
                    return Fail(hTls, XOS_TLS_FAILURE_HANDSHAKE);
                if (nFilled == 0)
                    return 0;
                continue;
            }
            if (nStatus == SEC_E_OK || nStatus == SEC_I_CONTINUE_NEEDED || nStatus == SEC_I_INCOMPLETE_CREDENTIALS)
                KeepExtra(hTls, InBuffers, 2);
        }

        if (nStatus == SEC_I_INCOMPLETE_CREDENTIALS)
        {
            // No client certificate is offered; the next call goes on without.
            if (OutBuffer.pvBuffer)
                FreeContextBuffer(OutBuffer.pvBuffer);
            continue;
        }
        if (nStatus != SEC_E_OK && nStatus != SEC_I_CONTINUE_NEEDED)
        {
            // An alert for the server, if it takes it now.
            QueueToken(hTls, &OutBuffer);
            Flush(hTls);
            return Fail(hTls, XOS_TLS_FAILURE_HANDSHAKE);
        }
        QueueToken(hTls, &OutBuffer);
        if (nStatus == SEC_E_OK)
        {
            int nFailure = CheckCertificate(hTls);
            if (nFailure != XOS_TLS_FAILURE_NONE)
                return Fail(hTls, nFailure);
            if (QueryContextAttributesW(&hTls->hContext, SECPKG_ATTR_STREAM_SIZES, &hTls->Sizes) != SEC_E_OK)
                return Fail(hTls, XOS_TLS_FAILURE_HANDSHAKE);
            hTls->bHandshakeDone = 1;
        }
    }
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
    // Records still queued go first; new ones wait behind them.
    int nFlushed = Flush(hTls);
    if (nFlushed < 0)
        return -1;
    if (nFlushed == 0)
        return XOS_TLS_WOULD_BLOCK;

    unsigned int uChunk = (unsigned int)nLength;
    if (uChunk > hTls->Sizes.cbMaximumMessage)
        uChunk = hTls->Sizes.cbMaximumMessage;
    size_t uRecord = hTls->Sizes.cbHeader + uChunk + hTls->Sizes.cbTrailer;
    hTls->Out.resize(uRecord);
    char* pbyRecord = hTls->Out.data();
    memcpy(pbyRecord + hTls->Sizes.cbHeader, pvData, uChunk);
    SecBuffer Buffers[4] = {{hTls->Sizes.cbHeader, SECBUFFER_STREAM_HEADER, pbyRecord},
                            {uChunk, SECBUFFER_DATA, pbyRecord + hTls->Sizes.cbHeader},
                            {hTls->Sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, pbyRecord + hTls->Sizes.cbHeader + uChunk},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc Desc = {SECBUFFER_VERSION, 4, Buffers};
    if (EncryptMessage(&hTls->hContext, 0, &Desc, 0) != SEC_E_OK)
    {
        hTls->Out.clear();
        return -1;
    }
    hTls->Out.resize(Buffers[0].cbBuffer + Buffers[1].cbBuffer + Buffers[2].cbBuffer);
    hTls->uOutSent = 0;
    // The record is taken; what the socket does not take now leaves with
    // the next call.
    if (Flush(hTls) < 0)
        return -1;
    return (int)uChunk;
}

int XOsTlsRecv(XOS_TLS hTls, void* pvBuffer, int nLength)
{
    if (nLength <= 0)
        return -1;
    if (!hTls->bHandshakeDone || hTls->nFailure != XOS_TLS_FAILURE_NONE)
        return -1;
    if (Flush(hTls) < 0)
        return Fail(hTls, XOS_TLS_FAILURE_CUT);
    for (;;)
    {
        size_t uHeld = hTls->Plain.size() - hTls->uPlainPos;
        if (uHeld)
        {
            size_t uTaken = uHeld < (size_t)nLength ? uHeld : (size_t)nLength;
            memcpy(pvBuffer, hTls->Plain.data() + hTls->uPlainPos, uTaken);
            hTls->uPlainPos += uTaken;
            if (hTls->uPlainPos == hTls->Plain.size())
            {
                hTls->Plain.clear();
                hTls->uPlainPos = 0;
            }
            return (int)uTaken;
        }
        if (!hTls->In.empty())
        {
            SecBuffer Buffers[4] = {{(unsigned long)hTls->In.size(), SECBUFFER_DATA, hTls->In.data()},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc Desc = {SECBUFFER_VERSION, 4, Buffers};
            SECURITY_STATUS nStatus = DecryptMessage(&hTls->hContext, &Desc, 0, nullptr);
            if (nStatus == SEC_E_OK)
            {
                for (int i = 0; i < 4; ++i)
                {
                    if (Buffers[i].BufferType == SECBUFFER_DATA && Buffers[i].cbBuffer)
                    {
                        const char* pbyData = (const char*)Buffers[i].pvBuffer;
                        hTls->Plain.assign(pbyData, pbyData + Buffers[i].cbBuffer);
                        break;
                    }
                }
                KeepExtra(hTls, Buffers, 4);
                continue;
            }
            // The server's close_notify: a clean end.
            if (nStatus == SEC_I_CONTEXT_EXPIRED)
                return 0;
            if (nStatus != SEC_E_INCOMPLETE_MESSAGE)
                return Fail(hTls, XOS_TLS_FAILURE_HANDSHAKE);
        }
        int nFilled = Fill(hTls);
        if (nFilled == 0)
            return XOS_TLS_WOULD_BLOCK;
        // The socket ended under a session that TLS's close did not end.
        if (nFilled < 0)
            return Fail(hTls, XOS_TLS_FAILURE_CUT);
    }
}

int XOsTlsPending(XOS_TLS hTls)
{
    return (int)(hTls->Plain.size() - hTls->uPlainPos + hTls->In.size());
}
