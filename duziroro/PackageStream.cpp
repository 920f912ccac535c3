// Files written into the package in pieces.
#include "PackageStream.h"

#include <errno.h>
#include <limits.h>

#include <new>

#include "FilePackage.h"
#include "XOsErrno.h"
#include "XWideString.h"

XPackageStreamWriter::XPackageStreamWriter(XFilePackage* pPackage) : m_pPackage(pPackage), m_nLastHandle(0)
{
}

HRESULT XPackageStreamWriter::QueryInterface(REFIID riid, void** ppvObject)
{
    return m_pPackage->QueryInterface(riid, ppvObject);
}

ULONG XPackageStreamWriter::AddRef()
{
    return m_pPackage->AddRef();
}

ULONG XPackageStreamWriter::Release()
{
    return m_pPackage->Release();
}

XPackageStreamWriter::XStream* XPackageStreamWriter::Find(int nStream)
{
    auto Found = m_Streams.find(nStream);
    if (Found == m_Streams.end())
    {
        errno = EBADF;
        return nullptr;
    }
    return &Found->second;
}

void XPackageStreamWriter::End(int nStream)
{
    XOsErrnoKeeper Errno;
    auto Found = m_Streams.find(nStream);
    if (Found == m_Streams.end())
        return;
    const XStream& Stream = Found->second;
    m_pPackage->ReleaseReserved(Stream.strName.size(), Stream.uLength, Stream.uRecordOffset, Stream.uSequence);
    m_Streams.erase(Found);
}

int XPackageStreamWriter::PlaceEndingAt(uint64_t uEnd, uint64_t* puOffset, uint64_t* puSequence) const
{
    for (const auto& Each : m_Streams)
    {
        const XStream& Stream = Each.second;
        if (Stream.uRecordOffset + RecordSize(Stream.strName.size(), Stream.uLength) == uEnd)
        {
            *puOffset = Stream.uRecordOffset;
            *puSequence = Stream.uSequence;
            return 1;
        }
    }
    return 0;
}

int XPackageStreamWriter::EndTrailing()
{
    int bEnded = 0;
    for (;;)
    {
        auto Found = m_Streams.end();
        for (auto it = m_Streams.begin(); it != m_Streams.end(); ++it)
            if (it->second.uRecordOffset + RecordSize(it->second.strName.size(), it->second.uLength) ==
                m_pPackage->m_uAppendEnd)
                Found = it;
        if (Found == m_Streams.end())
            return bEnded;
        uint64_t uEndBefore = m_pPackage->m_uAppendEnd;
        End(Found->first);
        // A place that cannot be cut (a save covers it) stays.
        if (m_pPackage->m_uAppendEnd == uEndBefore)
            return bEnded;
        bEnded = 1;
    }
}

int XPackageStreamWriter::BeginFile(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int uLength)
{
    XOsErrnoKeeper Errno;
    int nHandle = 0;
    size_t uNameLength;
    if (!m_pPackage->m_bOpen || m_pPackage->m_bReadOnly)
    {
        Errno.Leave(m_pPackage->m_bOpen ? EROFS : EBADF);
        return 0;
    }
    if (!pszFileName || !pszFileName[0])
    {
        Errno.Leave(EINVAL);
        return 0;
    }
    uNameLength = QZWcsLen(pszFileName);
    if (uNameLength > PACKAGE_MAX_NAME_LENGTH)
    {
        Errno.Leave(ENAMETOOLONG);
        return 0;
    }
    try
    {
        XStream Stream;
        Stream.strName.assign(pszFileName, uNameLength);
        Stream.uStamp = uStamp;
        Stream.uLength = uLength;
        Stream.uWritten = 0;
        Stream.uCrc = 0;
        // A handle is never given twice while the package lives.
        do
            nHandle = m_nLastHandle = m_nLastHandle == INT_MAX ? 1 : m_nLastHandle + 1;
        while (m_Streams.count(nHandle));
        XStream& Placed = m_Streams.emplace(nHandle, std::move(Stream)).first->second;
        XPackageOperation Operation(&m_pPackage->m_Io, QZ_PACKAGE_FAULT_WRITE);
        if (!m_pPackage->ReserveRecord(Placed.strName.c_str(), uNameLength, uStamp, uLength, &Placed.uRecordOffset,
                                       &Placed.uSequence))
        {
            Errno.LeaveCurrent();
            XOsErrnoKeeper FailErrno;
            m_Streams.erase(nHandle);
            return 0;
        }
    }
    catch (const std::bad_alloc&)
    {
        if (nHandle)
            m_Streams.erase(nHandle);
        Errno.Leave(ENOMEM);
        return 0;
    }
    return nHandle;
}

int XPackageStreamWriter::AppendFileData(int nStream, const void* pvData, unsigned int uSize)
{
    XOsErrnoKeeper Errno;
    XStream* pStream = Find(nStream);
    if (!pStream)
    {
        Errno.LeaveCurrent();
        return 0;
    }
    if ((!pvData && uSize) || uSize > pStream->uLength - pStream->uWritten)
    {
        Errno.Leave(EINVAL);
        End(nStream);
        return 0;
    }
    if (uSize)
    {
        uint64_t uAt = pStream->uRecordOffset + RecordContentOffset(pStream->strName.size()) + pStream->uWritten;
        XPackageOperation Operation(&m_pPackage->m_Io, QZ_PACKAGE_FAULT_WRITE);
        if (!m_pPackage->WriteReserved(uAt, pvData, uSize))
        {
            Errno.LeaveCurrent();
            End(nStream);
            return 0;
        }
        pStream->uCrc = PackageCrc32(pStream->uCrc, pvData, uSize);
        pStream->uWritten += uSize;
    }
    return 1;
}

int XPackageStreamWriter::GetFileCrc(int nStream, unsigned int* puCrc)
{
    XStream* pStream = Find(nStream);
    if (!pStream)
        return 0;
    if (!puCrc)
    {
        errno = EINVAL;
        return 0;
    }
    *puCrc = pStream->uCrc;
    return 1;
}

int XPackageStreamWriter::CommitFile(int nStream)
{
    XOsErrnoKeeper Errno;
    int nResult = 0;
    XStream* pStream = Find(nStream);
    if (!pStream)
    {
        Errno.LeaveCurrent();
        return 0;
    }
    if (pStream->uWritten != pStream->uLength)
    {
        Errno.Leave(EINVAL);
        End(nStream);
        return 0;
    }
    try
    {
        XPackageOperation Operation(&m_pPackage->m_Io, QZ_PACKAGE_FAULT_WRITE);
        nResult = m_pPackage->CommitReserved(pStream->strName, pStream->uStamp, pStream->uLength, pStream->uCrc,
                                             pStream->uRecordOffset);
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
    }
    if (!nResult)
    {
        Errno.LeaveCurrent();
        End(nStream);
        return 0;
    }
    // Stored: its place is the file's now.
    m_Streams.erase(nStream);
    return 1;
}

int XPackageStreamWriter::AbortFile(int nStream)
{
    if (!Find(nStream))
        return 0;
    End(nStream);
    return 1;
}
