// One download in flight and its body's way into the cache package.
#include "Download.h"

#include "CachePackage.h"
#include "QZFailLog.h"
#include "QZPlatform.h"

// Failure logs name the unit, whichever of its files holds the check.
#define QZ_THIS_FILE "FileMgr.cpp"

XDownload::XDownload(XHttpClient* pHttpClient, const XIndexBlock* pBlock, XCachePackage* pPackage)
    : m_pHttpClient(pHttpClient), m_pBlock(pBlock), m_pPackage(pPackage), m_nStream(0), m_bMiss(0), m_bResumed(0),
      m_bRefetched(0), m_bCatchingUp(0), m_uKeptBytes(0), m_uKeptTotal(0)
{
    if (!pPackage->HasStreams())
        return;
    pHttpClient->m_pBodySink = this;
    // A run before this one left part of the body in the package: once its
    // CRC is read back, the first attempt asks for the rest.
    m_nStream =
        pPackage->ResumeStream(GetFileName().c_str(), (uint64_t)pBlock->uStamp, &m_uKeptTotal, &m_uKeptBytes);
    m_bCatchingUp = m_nStream != 0;
}

int XDownload::CatchUpStep()
{
    int bDone = 0;
    if (!m_bCatchingUp)
        return 1;
    if (!m_pPackage->CatchUpStream(m_nStream, RESUME_CRC_STEP_BYTES, &bDone))
    {
        // Bytes that cannot be read back: the package has ended the stream,
        // and the file is fetched whole, as if none had come.
        m_nStream = 0;
        m_bCatchingUp = 0;
        return 1;
    }
    if (!bDone)
        return 0;
    m_bCatchingUp = 0;
    m_pHttpClient->ContinueBody(m_uKeptBytes, m_uKeptTotal);
    return 1;
}

XDownload::~XDownload()
{
    // What arrived of a body streaming into the package stays there for a
    // later fetch of the file to resume.
    if (m_nStream && (m_bCatchingUp || m_pHttpClient->m_bBodyStreamed))
    {
        m_pPackage->ParkStream(m_nStream);
        m_nStream = 0;
    }
    // First, while this sink is whole: a body streaming into the package
    // ends with its client.
    delete m_pHttpClient;
    m_pHttpClient = nullptr;
}

int XDownload::GetBodyCrc(unsigned int* puCrc)
{
    // A streamed body is in the package already, its CRC32 kept piece by
    // piece.
    if (m_pHttpClient->m_bBodyStreamed)
        return m_pPackage->GetStreamCrc(m_nStream, puCrc);
    *puCrc = QZ_CRC32(0, m_pHttpClient->m_pbyContent, m_pHttpClient->m_uContentLength);
    return 1;
}

int XDownload::StoreBody()
{
    int nRetCode = 0;

    if (!m_pHttpClient->m_bBodyStreamed)
        return m_pPackage->Write(GetFileName().c_str(), m_pBlock, (uint64_t)m_pBlock->uStamp,
                                 m_pHttpClient->m_pbyContent, m_pHttpClient->m_uContentLength);
    nRetCode = m_pPackage->CommitStream(m_nStream, GetFileName().c_str(), m_pBlock);
    // Stored or not, the stream has ended.
    m_nStream = 0;
    return nRetCode;
}

void XDownload::DropBody()
{
    AbortBody(m_pHttpClient);
}

// ------------------------------------------------------------- the sink

int XDownload::BeginBody(XHttpClient* pClient, unsigned int uLength)
{
    // Logged as the file manager's step that it was.
    QZ_FUNCTION_AS("XFileMgr::BeginCacheStream");
    int nStream = m_pPackage->BeginStream(GetFileName().c_str(), (uint64_t)m_pBlock->uStamp, uLength);

    QZLOG_PROCESS_ERROR(nStream);
    m_nStream = nStream;
Exit0:
    return nStream != 0;
}

int XDownload::WriteBody(XHttpClient* pClient, const unsigned char* pbyData, unsigned int uSize)
{
    QZ_FUNCTION_AS("XFileMgr::WriteCacheStream");
    int nRetCode = 0;

    QZLOG_PROCESS_ERROR(m_nStream);
    nRetCode = m_pPackage->AppendStream(m_nStream, pbyData, uSize);
    // A failed piece has ended the stream in the package.
    if (!nRetCode)
        m_nStream = 0;
    QZLOG_PROCESS_ERROR(nRetCode);
    if (pClient->m_uBodyWritten + uSize == pClient->m_uContentLength)
        nRetCode = CheckResumedBody(pClient);
Exit0:
    return nRetCode;
}

int XDownload::CheckResumedBody(XHttpClient* pClient)
{
    unsigned int uCrc = 0;
    if (!m_bResumed || m_bRefetched || !m_pPackage->GetStreamCrc(m_nStream, &uCrc) || uCrc == m_pBlock->uCrc)
        return 1;
    // Once: a body fetched whole is judged as any other.
    m_bRefetched = 1;
    m_bResumed = 0;
    AbortBody(pClient);
    if (pClient->m_nTryCount >= HTTP_MAX_TRY_COUNT)
        pClient->m_nTryCount = HTTP_MAX_TRY_COUNT - 1;
    return 0;
}

int XDownload::ResumeBody(XHttpClient* pClient, unsigned int uFrom)
{
    (void)pClient;
    (void)uFrom;
    if (!m_nStream)
        return 0;
    m_bResumed = 1;
    return 1;
}

void XDownload::AbortBody(XHttpClient* pClient)
{
    if (!m_nStream)
        return;
    m_pPackage->AbortStream(m_nStream);
    m_nStream = 0;
}
