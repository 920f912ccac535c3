// Files written into the package in pieces.
#include "PackageStream.h"

#include <errno.h>
#include <limits.h>

#include <new>

#include "FilePackage.h"
#include "XOsErrno.h"
#include "XWideString.h"

// Handles count up from 1, since 0 is what BeginFile and ResumeFile return on failure.
XPackageStreamWriter::XPackageStreamWriter(XFilePackage* pPackage) : m_pPackage(pPackage), m_nLastHandle(0)
{
}

// This object has no reference count of its own: a reference to the stream interface is one to the
// package, which answers for both.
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

// Parked streams are refused like unknown ones, so a handle stops working once ParkFile has kept
// its stream. The pointer stays good while other streams come and go, but not past End or an erase
// of this one.
XPackageStreamWriter::XStream* XPackageStreamWriter::Find(int nStream)
{
    auto Found = m_Streams.find(nStream);
    if (Found == m_Streams.end() || Found->second.bParked)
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
    // A reference into the map, so the place is given back before the entry is erased.
    const XStream& Stream = Found->second;
    m_pPackage->ReleaseReserved(Stream.strName.size(), Stream.uLength, Stream.uRecordOffset, Stream.uSequence);
    m_Streams.erase(Found);
}

int XPackageStreamWriter::HasActiveStreams() const
{
    for (const auto& Each : m_Streams)
        if (!Each.second.bParked)
            return 1;
    return 0;
}

uint64_t XPackageStreamWriter::UnfinishedBytes() const
{
    uint64_t uBytes = 0;
    // A place counts in full, however little of it is written: a name of 10 code units and a
    // length of 1000 take 48 + 20 + 1000 = 1068 bytes.
    for (const auto& Each : m_Streams)
        if (Each.second.bParked)
            uBytes += RecordSize(Each.second.strName.size(), Each.second.uLength);
    return uBytes;
}

int XPackageStreamWriter::Park(const XWString& strName, uint64_t uStamp, uint32_t uLength, uint32_t uWritten,
                               uint64_t uRecordOffset, uint64_t uSequence)
{
    int nHandle = 0;
    XStream Stream;
    Stream.strName = strName;
    Stream.uStamp = uStamp;
    Stream.uLength = uLength;
    Stream.uWritten = uWritten;
    // No byte has been read yet, so the CRC covers none of the uWritten bytes. ResumeFile and
    // CatchUpCrc rely on that gap.
    Stream.uCrc = 0;
    Stream.uCrcBytes = 0;
    Stream.uRecordOffset = uRecordOffset;
    Stream.uSequence = uSequence;
    Stream.bParked = 1;
    // After INT_MAX the count starts again at 1, skipping handles still in the map. 0 is never
    // handed out.
    do
        nHandle = m_nLastHandle = m_nLastHandle == INT_MAX ? 1 : m_nLastHandle + 1;
    while (m_Streams.count(nHandle));
    m_Streams.emplace(nHandle, std::move(Stream));
    return nHandle;
}

// Unlike End, this gives no place back through ReleaseReserved; the entries are simply forgotten.
// Open streams stay.
void XPackageStreamWriter::DropParked()
{
    for (auto it = m_Streams.begin(); it != m_Streams.end();)
        it = it->second.bParked ? m_Streams.erase(it) : std::next(it);
}

void XPackageStreamWriter::Places(std::vector<std::pair<uint64_t, uint64_t>>* pPlaces) const
{
    for (const auto& Each : m_Streams)
        pPlaces->emplace_back(Each.second.uRecordOffset,
                              Each.second.uRecordOffset + RecordSize(Each.second.strName.size(), Each.second.uLength));
}

// Parked streams are searched too. The outputs are left alone when no place ends at uEnd.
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

// Works backwards from the append end. With places at [100, 600) and [600, 900) and the end at
// 900, ending the second brings the end to 600, where the first one now ends, so it goes in the
// next round. Parked streams are ended as well. The result is 1 only if the append end moved.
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

// Reserves the whole record up front, so the length must be known now and appends can only fill
// it. A length of 0 is accepted and can be committed without an append.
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
        Stream.uCrcBytes = 0;
        Stream.bParked = 0;
        // The file begins again: what an earlier stream left of it is dead.
        DropUnfinished(PackageNameKey(Stream.strName.data(), Stream.strName.size()));
        // A handle is never given twice while the package lives.
        do
            nHandle = m_nLastHandle = m_nLastHandle == INT_MAX ? 1 : m_nLastHandle + 1;
        while (m_Streams.count(nHandle));
        // Entered in the map before the place is reserved: ReserveRecord fills in the offset and
        // sequence of the entry itself, and running out of memory for the entry cannot leave a
        // reserved place that no stream owns.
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
        // Erased directly and not through End, because the entry has no place to give back. The
        // handle was free when chosen, so this cannot hit another stream.
        if (nHandle)
            m_Streams.erase(nHandle);
        Errno.Leave(ENOMEM);
        return 0;
    }
    return nHandle;
}

// EBUSY leaves the stream as it was, to be tried again after CatchUpCrc. A bad argument or a
// failed write ends it, and its handle with it.
int XPackageStreamWriter::AppendFileData(int nStream, const void* pvData, unsigned int uSize)
{
    XOsErrnoKeeper Errno;
    XStream* pStream = Find(nStream);
    if (!pStream)
    {
        Errno.LeaveCurrent();
        return 0;
    }
    // A byte after those not yet read back would leave the CRC wrong.
    if (pStream->uCrcBytes != pStream->uWritten)
    {
        Errno.Leave(EBUSY);
        return 0;
    }
    // Compared with the room left, because uWritten + uSize could wrap around in 32 bits. With 900
    // of 1000 bytes written, 100 more fit and 101 end the stream.
    if ((!pvData && uSize) || uSize > pStream->uLength - pStream->uWritten)
    {
        Errno.Leave(EINVAL);
        End(nStream);
        return 0;
    }
    if (uSize)
    {
        // For a record at 4096 with a name of 10 code units and 500 bytes written, this is 4096 +
        // 68 + 500 = 4664.
        uint64_t uAt = pStream->uRecordOffset + RecordContentOffset(pStream->strName.size()) + pStream->uWritten;
        XPackageOperation Operation(&m_pPackage->m_Io, QZ_PACKAGE_FAULT_WRITE);
        if (!m_pPackage->WriteReserved(uAt, pvData, uSize))
        {
            Errno.LeaveCurrent();
            End(nStream);
            return 0;
        }
        // The CRC and both counters move together, and only after the write succeeded, so the CRC
        // keeps covering exactly the bytes counted.
        pStream->uCrc = PackageCrc32(pStream->uCrc, pvData, uSize);
        pStream->uWritten += uSize;
        pStream->uCrcBytes += uSize;
    }
    return 1;
}

// Gives the CRC of what is written so far, at any point of the file. Its errors leave the stream
// open.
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
    if (pStream->uCrcBytes != pStream->uWritten)
    {
        errno = EBUSY;
        return 0;
    }
    *puCrc = pStream->uCrc;
    return 1;
}

// The file must be whole and its CRC caught up. Nothing here compares that CRC with an expected
// one; a caller that knows the right value asks GetFileCrc first. On success the entry is erased
// without End, which would give back the place that the commit record now names.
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
    if (pStream->uCrcBytes != pStream->uWritten)
    {
        Errno.Leave(EBUSY);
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
        // Lives only inside the try block, so its fault is already cleared when End runs below.
        XPackageOperation Operation(&m_pPackage->m_Io, QZ_PACKAGE_FAULT_WRITE);
        nResult = m_pPackage->CommitReserved(pStream->strName, pStream->uStamp, pStream->uLength, pStream->uCrc,
                                             pStream->uRecordOffset);
    }
    catch (const std::bad_alloc&)
    {
        // Set by hand so that LeaveCurrent below passes it on like any other commit failure.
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

// Returns 1 whether the stream was kept or ended. A file of 1000 bytes is kept with 1 to 999
// written; a full one that was not committed is given up. Parking while the CRC is still catching
// up loses nothing, since resuming starts the CRC over.
int XPackageStreamWriter::ParkFile(int nStream)
{
    XStream* pStream = Find(nStream);
    if (!pStream)
        return 0;
    // Kept only with a byte in it and one to come: a resumed fetch asks
    // for at least one.
    if (!pStream->uWritten || pStream->uWritten == pStream->uLength)
    {
        End(nStream);
        return 1;
    }
    pStream->bParked = 1;
    return 1;
}

// strKey must come from PackageNameKey, so that a\b also finds a/b. The search starts over after
// each End, which erases the entry found. Open streams of the same name are left alone.
void XPackageStreamWriter::DropUnfinished(const XWString& strKey)
{
    for (;;)
    {
        auto Found = m_Streams.end();
        for (auto it = m_Streams.begin(); it != m_Streams.end(); ++it)
            if (it->second.bParked && PackageNameKey(it->second.strName.data(), it->second.strName.size()) == strKey)
                Found = it;
        if (Found == m_Streams.end())
            return;
        End(Found->first);
    }
}

// Takes up a parked stream whose name and stamp both match, under the handle it already has in the
// map. On ENOENT no parked stream of that name is left, and the caller can start over with
// BeginFile. AppendFileData answers EBUSY until CatchUpCrc is done.
int XPackageStreamWriter::ResumeFile(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int* puLength,
                                     unsigned int* puWritten)
{
    XOsErrnoKeeper Errno;
    int nHandle = 0;
    if (!m_pPackage->m_bOpen || m_pPackage->m_bReadOnly)
    {
        Errno.Leave(m_pPackage->m_bOpen ? EROFS : EBADF);
        return 0;
    }
    if (!pszFileName || !pszFileName[0] || !puLength || !puWritten)
    {
        Errno.Leave(EINVAL);
        return 0;
    }
    try
    {
        XWString strKey = PackageNameKey(pszFileName, QZWcsLen(pszFileName));
        for (auto& Each : m_Streams)
            if (Each.second.bParked && Each.second.uStamp == uStamp &&
                PackageNameKey(Each.second.strName.data(), Each.second.strName.size()) == strKey)
                nHandle = Each.first;
        if (!nHandle)
        {
            // Another version of the file: its bytes are no use.
            DropUnfinished(strKey);
            Errno.Leave(ENOENT);
            return 0;
        }
        XStream& Stream = m_Streams[nHandle];
        // The bytes may not all have reached the disk before a crash: they
        // are read back for the CRC that judges the whole file at its end,
        // in CatchUpCrc's bounded steps.
        Stream.uCrc = 0;
        // 0 even for a stream parked in this process, whose CRC was known: all of its bytes are
        // read again.
        Stream.uCrcBytes = 0;
        // A compaction prepared meanwhile would leave the place behind.
        m_pPackage->DiscardCompaction();
        Stream.bParked = 0;
        *puLength = Stream.uLength;
        *puWritten = Stream.uWritten;
    }
    catch (const std::bad_alloc&)
    {
        Errno.Leave(ENOMEM);
        return 0;
    }
    return nHandle;
}

// Meant to be called until *pbDone is 1. With 2500 bytes to read and a limit of 1000, the calls
// take 1000, 1000 and 500, and the third reports done. A limit of 0 makes no progress. A stream
// that was never parked is done at once.
int XPackageStreamWriter::CatchUpCrc(int nStream, unsigned int uMaxBytes, int* pbDone)
{
    XOsErrnoKeeper Errno;
    XStream* pStream = Find(nStream);
    uint32_t uPiece = 0;
    if (!pStream)
    {
        Errno.LeaveCurrent();
        return 0;
    }
    if (!pbDone)
    {
        Errno.Leave(EINVAL);
        return 0;
    }
    uPiece = pStream->uWritten - pStream->uCrcBytes;
    if (uPiece > uMaxBytes)
        uPiece = uMaxBytes;
    if (uPiece)
    {
        uint64_t uAt = pStream->uRecordOffset + RecordContentOffset(pStream->strName.size()) + pStream->uCrcBytes;
        // Carries the running CRC on from the earlier pieces, so they must be read in order and
        // without gaps. If a piece cannot be read, the stream ends, because its CRC could never be
        // completed.
        if (!m_pPackage->ReadBackCrc(uAt, uPiece, &pStream->uCrc))
        {
            Errno.LeaveCurrent();
            End(nStream);
            return 0;
        }
        pStream->uCrcBytes += uPiece;
    }
    *pbDone = pStream->uCrcBytes == pStream->uWritten;
    return 1;
}
