// The cache package: its slots, its reads, its writes and the package side
// of files written in pieces. Writes append records to the data file
// without a flush; SavePackage (FilePackageSave.cpp) flushes the data file
// and appends the changes since the last save to the journal of the
// manifest, or, now and then, replaces the manifest through a temporary
// file, so a crash at any moment leaves the last saved state or the new
// one. Records appended after the last save carry checksums and sequence
// numbers, and opening (FilePackageOpen.cpp) replays every complete one of
// them (FilePackageRecovery.cpp).
#include "FilePackage.h"

#include <errno.h>
#include <string.h>

#include <new>
#include <string>

#include "QZPackageExt.h"
#include "XOsErrno.h"
#include "XOsFile.h"
#include "XWideString.h"

// ------------------------------------------------------------- the package
XFilePackage::XFilePackage()
    : m_lRefCount(1),
      m_bOpen(0),
      m_bReadOnly(0),
      m_bDirty(0),
      m_hLock(XOS_INVALID_FILE),
      m_hData(XOS_INVALID_FILE),
      m_uSalt(0),
      m_uGeneration(0),
      m_uAppendEnd(0),
      m_uNextSequence(0),
      m_uLiveBytes(0),
      m_uSavedEnd(0),
      m_StreamWriter(this),
      m_hJournal(XOS_INVALID_FILE),
      m_uManifestCrc(0),
      m_uManifestBase(0),
      m_uJournalEnd(0),
      m_uSavedSequence(0),
      m_uManifestBytes(0),
      m_bFolderUnsynced(0),
      m_uManifestEnd(0),
      m_bRewriteDue(0),
      m_bCompactPending(0),
      m_uRewriteRetryEnd(0)
{
}

XFilePackage::~XFilePackage()
{
    XOsErrnoKeeper Errno;
    Close();
}

HRESULT XFilePackage::QueryInterface(REFIID riid, void** ppvObject)
{
    if (!ppvObject)
    {
        errno = EINVAL;
        return -1;
    }
    *ppvObject = nullptr;
    if (memcmp(&riid, &IID_IFilePackageStream, sizeof(GUID)) == 0)
    {
        *ppvObject = static_cast<IFilePackageStream*>(&m_StreamWriter);
        AddRef();
        return 0;
    }
    if (memcmp(&riid, &QZ_IID_PACKAGE_SAVE, sizeof(GUID)) == 0)
    {
        *ppvObject = static_cast<IQZPackageSave*>(this);
        AddRef();
        return 0;
    }
    errno = ENOTSUP;
    return -1;
}

ULONG XFilePackage::AddRef()
{
    return ++m_lRefCount;
}

ULONG XFilePackage::Release()
{
    ULONG ulCount = --m_lRefCount;
    if (ulCount == 0)
        delete this;
    return ulCount;
}

// The data file and the journal, and what was read from them.
void XFilePackage::CloseFiles()
{
    DiscardPrepared();
    if (m_hData != XOS_INVALID_FILE)
        m_Io.Close(m_hData);
    if (m_hJournal != XOS_INVALID_FILE)
        m_Io.Close(m_hJournal);
    m_hData = XOS_INVALID_FILE;
    m_hJournal = XOS_INVALID_FILE;
    m_Slots.clear();
    m_NameMap.clear();
    m_uLiveBytes = 0;
    m_uManifestBytes = 0;
    m_uJournalEnd = 0;
    m_uManifestEnd = 0;
    m_ManifestHeld.clear();
    ClearChanges();
}

void XFilePackage::Close()
{
    RemovePendingFiles();
    CloseFiles();
    if (m_hLock != XOS_INVALID_FILE)
        m_Io.Close(m_hLock);
    m_hLock = XOS_INVALID_FILE;
    m_bOpen = 0;
    m_bDirty = 0;
    m_StreamWriter.Forget();
    m_bFolderUnsynced = 0;
    m_bRewriteDue = 0;
    m_bCompactPending = 0;
    m_uRewriteRetryEnd = 0;
    m_PendingRemoval.clear();
}

void XFilePackage::ClearChanges()
{
    for (int nSlot : m_ChangedSlots)
        if ((size_t)nSlot < m_Slots.size())
            m_Slots[(size_t)nSlot].bChanged = 0;
    m_ChangedSlots.clear();
    m_RemovedNames.clear();
}

XWString XFilePackage::SuffixPath(const char* pszSuffix) const
{
    XWString strPath = m_strPath;
    for (const char* p = pszSuffix; *p; ++p)
        strPath.push_back((QZWCHAR)(unsigned char)*p);
    return strPath;
}

XWString XFilePackage::JournalPath() const
{
    return SuffixPath(".journal");
}

XWString XFilePackage::DataPath(uint64_t uGeneration) const
{
    std::string strSuffix = "." + std::to_string(uGeneration) + ".dat";
    return SuffixPath(strSuffix.c_str());
}

const XFilePackage::XPackEntry* XFilePackage::GetEntry(int nPackageIndex) const
{
    if (!m_bOpen || nPackageIndex < 0 || (size_t)nPackageIndex >= m_Slots.size() ||
        !m_Slots[(size_t)nPackageIndex].bStored)
        return nullptr;
    return &m_Slots[(size_t)nPackageIndex];
}

// What a save covers: everything but the places of open streams at the
// very end, which may not have their bytes yet.
void XFilePackage::SavedEnd(uint64_t* puEnd, uint64_t* puSequence) const
{
    uint64_t uOffset = 0;
    uint64_t uSequence = 0;
    *puEnd = m_uAppendEnd;
    *puSequence = m_uNextSequence;
    while (m_StreamWriter.PlaceEndingAt(*puEnd, &uOffset, &uSequence))
    {
        *puEnd = uOffset;
        *puSequence = uSequence;
    }
}

uint64_t XFilePackage::DeadBytes() const
{
    return m_uAppendEnd - m_uLiveBytes;
}

// A record below the manifest's data end that the state stops naming is
// still the manifest's: nothing may be written over it until a new one.
void XFilePackage::HoldForManifest(const XPackEntry& Entry)
{
    if (Entry.uRecordOffset < m_uManifestEnd)
        m_ManifestHeld.push_back({Entry.uRecordOffset,
                                  Entry.uRecordOffset + RecordSize(Entry.strName.size(), Entry.uLength)});
}

void XFilePackage::PutEntry(const XWString& strName, XWString&& strKey, uint64_t uStamp, uint32_t uLength,
                            uint32_t uCrc, uint64_t uRecordOffset)
{
    auto Found = m_NameMap.find(strKey);
    if (Found != m_NameMap.end())
    {
        // A replacement keeps its slot, so readers of the old index now read
        // the new content.
        XPackEntry& Entry = m_Slots[(size_t)Found->second];
        if (!Entry.bChanged)
            m_ChangedSlots.push_back(Found->second);
        HoldForManifest(Entry);
        m_uLiveBytes -= RecordSize(Entry.strName.size(), Entry.uLength);
        m_uManifestBytes -= ManifestEntrySize(Entry.strName.size());
        Entry.strName = strName;
        Entry.uRecordOffset = uRecordOffset;
        Entry.uStamp = uStamp;
        Entry.uLength = uLength;
        Entry.uCrc = uCrc;
        Entry.bChanged = 1;
        m_uLiveBytes += RecordSize(strName.size(), uLength);
        m_uManifestBytes += ManifestEntrySize(strName.size());
        return;
    }
    XPackEntry Entry;
    Entry.strName = strName;
    Entry.uRecordOffset = uRecordOffset;
    Entry.uStamp = uStamp;
    Entry.uLength = uLength;
    Entry.uCrc = uCrc;
    Entry.bStored = 1;
    Entry.bChanged = 1;
    // Grow first, so that a failed allocation leaves the map untouched.
    if (m_Slots.size() == m_Slots.capacity())
        m_Slots.reserve(m_Slots.size() < 16 ? 16 : 2 * m_Slots.size());
    if (m_ChangedSlots.size() == m_ChangedSlots.capacity())
        m_ChangedSlots.reserve(m_ChangedSlots.size() < 16 ? 16 : 2 * m_ChangedSlots.size());
    m_NameMap.emplace(std::move(strKey), (int)m_Slots.size());
    m_ChangedSlots.push_back((int)m_Slots.size());
    m_Slots.push_back(std::move(Entry));
    m_uLiveBytes += RecordSize(strName.size(), uLength);
    m_uManifestBytes += ManifestEntrySize(strName.size());
}

void XFilePackage::DropEntry(const XWString& strKey)
{
    auto Found = m_NameMap.find(strKey);
    if (Found == m_NameMap.end())
        return;
    XPackEntry& Entry = m_Slots[(size_t)Found->second];
    m_RemovedNames.push_back(Entry.strName);
    HoldForManifest(Entry);
    m_uLiveBytes -= RecordSize(Entry.strName.size(), Entry.uLength);
    m_uManifestBytes -= ManifestEntrySize(Entry.strName.size());
    Entry.bStored = 0;
    Entry.strName.clear();
    Entry.strName.shrink_to_fit();
    m_NameMap.erase(Found);
}

// ------------------------------------------------------------------- reads
int XFilePackage::FindFile(const QZWCHAR* pszFileName)
{
    if (!m_bOpen)
    {
        errno = EBADF;
        return -1;
    }
    if (!pszFileName)
    {
        errno = EINVAL;
        return -1;
    }
    try
    {
        auto Found = m_NameMap.find(PackageNameKey(pszFileName, QZWcsLen(pszFileName)));
        if (Found != m_NameMap.end())
            return Found->second;
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
        return -1;
    }
    errno = ENOENT;
    return -1;
}

int XFilePackage::GetFileLength(unsigned int* puLength, int nPackageIndex)
{
    const XPackEntry* pEntry = GetEntry(nPackageIndex);
    if (!puLength)
    {
        errno = EINVAL;
        return 0;
    }
    if (!pEntry)
    {
        errno = m_bOpen ? ENOENT : EBADF;
        return 0;
    }
    *puLength = pEntry->uLength;
    return 1;
}

unsigned int XFilePackage::ReadFileData(void* pvBuffer, unsigned int uSize, int nPackageIndex, unsigned int uOffset)
{
    const XPackEntry* pEntry = GetEntry(nPackageIndex);
    size_t uRead = 0;
    XOsErrnoKeeper Errno;
    if (!pEntry)
    {
        Errno.Leave(m_bOpen ? ENOENT : EBADF);
        return 0;
    }
    if (uOffset >= pEntry->uLength || uSize == 0)
        return 0;
    if (!pvBuffer)
    {
        Errno.Leave(EINVAL);
        return 0;
    }
    if (uSize > pEntry->uLength - uOffset)
        uSize = pEntry->uLength - uOffset;
    uint64_t uDataPos = pEntry->uRecordOffset + RecordContentOffset(pEntry->strName.size());
    if (!m_Io.ReadAt(m_hData, pvBuffer, uSize, uDataPos + uOffset, &uRead))
        Errno.LeaveCurrent();
    else if (uRead != uSize)
        Errno.Leave(EIO);  // the data file was cut behind our back
    return (unsigned int)uRead;
}

uint64_t XFilePackage::GetFileStamp(int nPackageIndex)
{
    const XPackEntry* pEntry = GetEntry(nPackageIndex);
    if (!pEntry)
    {
        errno = m_bOpen ? ENOENT : EBADF;
        return 0;
    }
    return pEntry->uStamp;
}

int XFilePackage::EnumFiles(XTraverseCallback pfnCallback, void* pvContext, int nReserved)
{
    XOsErrnoKeeper Errno;
    if (!m_bOpen)
    {
        Errno.Leave(EBADF);
        return 0;
    }
    if (!pfnCallback)
    {
        Errno.Leave(EINVAL);
        return 0;
    }
    try
    {
        XWString strName;
        // The callback gets a copy: it may change the package.
        for (size_t i = 0; i < m_Slots.size(); ++i)
        {
            if (!m_Slots[i].bStored)
                continue;
            strName = m_Slots[i].strName;
            size_t uOwn = strName.find_last_of(QZW("/\\"));
            const QZWCHAR* pszOwn = strName.c_str() + (uOwn == XWString::npos ? 0 : uOwn + 1);
            if (!pfnCallback(strName.c_str(), pszOwn, (int)i, pvContext))
                break;
        }
    }
    catch (const std::bad_alloc&)
    {
        Errno.Leave(ENOMEM);
        return 0;
    }
    return 1;
}

// ------------------------------------------------------------------ writes
// Writes at the end; on failure what was written is cut again, never past
// what the file held before (a stream's place is taken only as its bytes
// come). A write behind the unfilled places of streams that cannot be
// written there (a place that claims more than the disk or the file can
// hold) ends those streams and takes their room instead.
int XFilePackage::WriteAtEnd(const XOsFileChunk* pChunks, int nChunkCount, int* pbRoomMade)
{
    uint64_t uBefore = m_uAppendEnd;
    int bSized = !m_StreamWriter.HasOpenStreams() || m_Io.GetSize(m_hData, &uBefore);
    *pbRoomMade = 0;
    if (m_Io.WriteAt(m_hData, pChunks, nChunkCount, m_uAppendEnd))
        return 1;
    XOsErrnoKeeper FailErrno;
    if (bSized)
        m_Io.Truncate(m_hData, uBefore < m_uAppendEnd ? uBefore : m_uAppendEnd);
    if (bSized && uBefore < m_uAppendEnd)
        *pbRoomMade = m_StreamWriter.EndTrailing();
    return 0;
}

// Appends one record at the end; on failure the end stays where it was, and
// what was written of the record is cut again.
int XFilePackage::AppendRecord(const QZWCHAR* pszName, size_t uNameLength, uint16_t uFlags, uint64_t uStamp,
                               const void* pvData, uint32_t uLength, uint32_t uCrc)
{
    XRecordHeader Header;
    XOsFileChunk Chunks[2];
    Header.uNameLength = (uint16_t)uNameLength;
    Header.uFlags = uFlags;
    Header.uLength = uLength;
    Header.uCrc = uCrc;
    Header.uStamp = uStamp;
    Header.uOffset = m_uAppendEnd;
    Header.uSequence = m_uNextSequence;
    for (int bRoomMade = 1; bRoomMade;)
    {
        // The header names its own offset and sequence: encoded again when
        // ended streams gave their room.
        Header.uOffset = m_uAppendEnd;
        Header.uSequence = m_uNextSequence;
        EncodeRecordHeader(&m_Scratch, m_uSalt, Header, pszName);
        Chunks[0].pvData = m_Scratch.data();
        Chunks[0].uSize = m_Scratch.size();
        Chunks[1].pvData = pvData;
        Chunks[1].uSize = uLength;
        if (WriteAtEnd(Chunks, 2, &bRoomMade))
            break;
        if (!bRoomMade)
            return 0;
    }
    m_uAppendEnd += m_Scratch.size() + uLength;
    ++m_uNextSequence;
    return 1;
}

int XFilePackage::WriteFileData(const QZWCHAR* pszFileName, uint64_t uStamp, const void* pvData,
                                unsigned int uLength)
{
    XOsErrnoKeeper Errno;
    size_t uNameLength;
    if (!m_bOpen || m_bReadOnly)
    {
        Errno.Leave(m_bOpen ? EROFS : EBADF);
        return 0;
    }
    if (!pszFileName || !pszFileName[0] || (!pvData && uLength))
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
        XWString strKey = PackageNameKey(pszFileName, uNameLength);
        XWString strName(pszFileName, uNameLength);
        uint32_t uCrc = PackageCrc32(0, pvData, uLength);
        uint64_t uRecordOffset = m_uAppendEnd;
        XPackageOperation Operation(&m_Io, QZ_PACKAGE_FAULT_WRITE);
        if (!AppendRecord(pszFileName, uNameLength, RECORD_FLAG_STORED, uStamp, pvData, uLength, uCrc))
        {
            Errno.LeaveCurrent();
            return 0;
        }
        PutEntry(strName, std::move(strKey), uStamp, uLength, uCrc, uRecordOffset);
        m_bDirty = 1;
    }
    catch (const std::bad_alloc&)
    {
        Errno.Leave(ENOMEM);
        return 0;
    }
    return 1;
}

int XFilePackage::RemoveFile(const QZWCHAR* pszFileName)
{
    XOsErrnoKeeper Errno;
    size_t uNameLength;
    if (!m_bOpen || m_bReadOnly)
    {
        Errno.Leave(m_bOpen ? EROFS : EBADF);
        return 0;
    }
    if (!pszFileName)
    {
        Errno.Leave(EINVAL);
        return 0;
    }
    uNameLength = QZWcsLen(pszFileName);
    try
    {
        XWString strKey = PackageNameKey(pszFileName, uNameLength);
        if (m_NameMap.find(strKey) == m_NameMap.end())
        {
            Errno.Leave(ENOENT);
            return 0;
        }
        // The removal is a record too, so that replaying the records after
        // a crash does not bring the file back.
        XPackageOperation Operation(&m_Io, QZ_PACKAGE_FAULT_REMOVE);
        if (!AppendRecord(pszFileName, uNameLength, RECORD_FLAG_REMOVED, 0, nullptr, 0, 0))
        {
            Errno.LeaveCurrent();
            return 0;
        }
        DropEntry(strKey);
        m_bDirty = 1;
    }
    catch (const std::bad_alloc&)
    {
        Errno.Leave(ENOMEM);
        return 0;
    }
    return 1;
}

// ------------------------------------------------ files written in pieces
// The reserved record's header and name go at the end; its content takes
// space only as it is appended, so a length that is claimed and never comes
// costs nothing. A save covers no place at the end that is still open
// (SavedEnd), so the file is never shorter than a manifest says.
int XFilePackage::ReserveRecord(const QZWCHAR* pszName, size_t uNameLength, uint64_t uStamp, uint32_t uLength,
                                uint64_t* puRecordOffset, uint64_t* puSequence)
{
    XRecordHeader Header;
    XOsFileChunk Chunk;
    Header.uNameLength = (uint16_t)uNameLength;
    Header.uFlags = RECORD_FLAG_RESERVED;
    Header.uLength = uLength;
    Header.uCrc = 0;
    Header.uStamp = uStamp;
    for (int bRoomMade = 1; bRoomMade;)
    {
        Header.uOffset = m_uAppendEnd;
        Header.uSequence = m_uNextSequence;
        EncodeRecordHeader(&m_Scratch, m_uSalt, Header, pszName);
        Chunk.pvData = m_Scratch.data();
        Chunk.uSize = m_Scratch.size();
        if (WriteAtEnd(&Chunk, 1, &bRoomMade))
            break;
        if (!bRoomMade)
            return 0;
    }
    *puRecordOffset = m_uAppendEnd;
    *puSequence = m_uNextSequence;
    m_uAppendEnd += RecordSize(uNameLength, uLength);
    ++m_uNextSequence;
    return 1;
}

int XFilePackage::WriteReserved(uint64_t uOffset, const void* pvData, size_t uSize)
{
    XOsFileChunk Chunk;
    Chunk.pvData = pvData;
    Chunk.uSize = uSize;
    return m_Io.WriteAt(m_hData, &Chunk, 1, uOffset);
}

int XFilePackage::CommitReserved(const XWString& strName, uint64_t uStamp, uint32_t uLength, uint32_t uCrc,
                                 uint64_t uRecordOffset)
{
    unsigned char byContent[COMMIT_CONTENT_SIZE];
    XWString strKey = PackageNameKey(strName.data(), strName.size());
    EncodeCommitContent(byContent, uRecordOffset, uCrc);
    if (!AppendRecord(strName.c_str(), strName.size(), RECORD_FLAG_COMMITTED, uStamp, byContent,
                      COMMIT_CONTENT_SIZE, PackageCrc32(0, byContent, COMMIT_CONTENT_SIZE)))
        return 0;
    PutEntry(strName, std::move(strKey), uStamp, uLength, uCrc, uRecordOffset);
    m_bDirty = 1;
    return 1;
}

// A place that nothing follows, and that no manifest covers, is cut off;
// any other stays as dead space until a compaction, its bytes given back at
// once where the file system can, so that no save flushes them (a stream
// aborted at tear-down would otherwise hold the last save for as long as
// its hundreds of MiB take to reach the disk).
void XFilePackage::ReleaseReserved(size_t uNameLength, uint32_t uLength, uint64_t uRecordOffset, uint64_t uSequence)
{
    XOsErrnoKeeper Errno;
    if (!m_bOpen)
        return;
    if (m_uAppendEnd == uRecordOffset + RecordSize(uNameLength, uLength) && m_uNextSequence == uSequence + 1 &&
        uRecordOffset >= m_uSavedEnd && m_Io.Truncate(m_hData, uRecordOffset))
    {
        m_uAppendEnd = uRecordOffset;
        m_uNextSequence = uSequence;
        return;
    }
    // The whole claimed length: a failed append may have left part of its
    // piece past what counts as written.
    m_Io.Discard(m_hData, uRecordOffset + RecordContentOffset(uNameLength), uLength);
}

int XFilePackage::ReadBackCrc(uint64_t uOffset, uint32_t uSize, uint32_t* puCrc)
{
    uint32_t uCrc = *puCrc;
    size_t uRead = 0;
    std::vector<unsigned char> Buffer(uSize < COPY_CHUNK_SIZE ? uSize : COPY_CHUNK_SIZE);
    while (uSize)
    {
        size_t uPiece = uSize < Buffer.size() ? uSize : Buffer.size();
        if (!m_Io.ReadAt(m_hData, Buffer.data(), uPiece, uOffset, &uRead))
            return 0;
        if (uRead != uPiece)
        {
            errno = EIO;
            return 0;
        }
        uCrc = PackageCrc32(uCrc, Buffer.data(), uPiece);
        uOffset += uPiece;
        uSize -= (uint32_t)uPiece;
    }
    *puCrc = uCrc;
    return 1;
}

void XFilePackage::DiscardCompaction()
{
    if (m_Prepared.bPending && (m_Prepared.eKind == SAVE_COMPACT || m_Prepared.eKind == SAVE_COMPACT_IN_PLACE))
        DiscardPrepared();
}

// ------------------------------------------------------------- factories
IFilePackage* CreateFilePackInterface()
{
    XFilePackage* pPackage = new (std::nothrow) XFilePackage();
    if (!pPackage)
        errno = ENOMEM;
    return pPackage;
}

IFilePackage* QZ_OpenPackageReadOnly(const QZWCHAR* pszPackagePath)
{
    XFilePackage* pPackage = new (std::nothrow) XFilePackage();
    if (!pPackage)
    {
        errno = ENOMEM;
        return nullptr;
    }
    if (!pPackage->OpenReadOnly(pszPackagePath))
    {
        XOsErrnoKeeper FailErrno;
        pPackage->Release();
        return nullptr;
    }
    return pPackage;
}
