// The cache package. Writes append records to the data file without a
// flush; SavePackage flushes the data file and replaces the manifest through
// a temporary file, so a crash at any moment leaves the last saved manifest
// or the new one. Records appended after the last save carry checksums and
// sequence numbers, and opening replays every complete one of them.
#include "FilePackage.h"

#include <errno.h>
#include <string.h>

#include <mutex>
#include <new>
#include <random>
#include <string>

#include <zlib.h>

#include "QZPackageExt.h"
#include "XWideString.h"

namespace
{

const unsigned char s_byManifestMagic[8] = {'Q', 'Z', 'P', 'A', 'K', 'I', 'D', 'X'};
const uint32_t MANIFEST_VERSION = 1;
const size_t MANIFEST_HEADER_SIZE = 64;
const size_t MANIFEST_ENTRY_SIZE = 26;  // before the name's code units
const size_t MANIFEST_TRAILER_SIZE = 4;

const uint32_t RECORD_MAGIC = 0x43525A51;  // "QZRC"
const size_t RECORD_HEADER_SIZE = 48;
const size_t RECORD_CRC_OFFSET = 44;
const uint16_t RECORD_FLAG_REMOVED = 1;

const size_t MAX_NAME_LENGTH = 0xFFFF;
// Below this much dead space a compaction would not pay for its flushes.
const uint64_t COMPACT_MIN_DEAD_BYTES = 1u << 20;
const size_t COPY_CHUNK_SIZE = 1u << 20;
// A tool's view retries when a save of the writer replaced the data file
// between reading the manifest and opening the data file.
const int READ_ONLY_OPEN_ATTEMPTS = 8;

void Put16(unsigned char* p, uint16_t u)
{
    p[0] = (unsigned char)u;
    p[1] = (unsigned char)(u >> 8);
}

void Put32(unsigned char* p, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(u >> (8 * i));
}

void Put64(unsigned char* p, uint64_t u)
{
    for (int i = 0; i < 8; ++i)
        p[i] = (unsigned char)(u >> (8 * i));
}

uint16_t Get16(const unsigned char* p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t Get32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint64_t Get64(const unsigned char* p)
{
    return (uint64_t)Get32(p) | ((uint64_t)Get32(p + 4) << 32);
}

uint32_t Crc32(uint32_t uCrc, const void* pvData, size_t uSize)
{
    const unsigned char* pbyData = (const unsigned char*)pvData;
    while (uSize)
    {
        uInt uPiece = uSize > (1u << 30) ? (1u << 30) : (uInt)uSize;
        uCrc = (uint32_t)crc32(uCrc, pbyData, uPiece);
        pbyData += uPiece;
        uSize -= uPiece;
    }
    return uCrc;
}

// Names match with '\' and '/' alike, and case exactly.
XWString FoldName(const QZWCHAR* pszName, size_t uLength)
{
    XWString strKey(pszName, uLength);
    for (QZWCHAR& c : strKey)
        if (c == u'\\')
            c = u'/';
    return strKey;
}

uint64_t RecordSize(size_t uNameLength, uint32_t uLength)
{
    return RECORD_HEADER_SIZE + 2 * (uint64_t)uNameLength + uLength;
}

uint64_t NewSalt()
{
    uint64_t uSalt = 0;
    try
    {
        std::random_device Device;
        uSalt = ((uint64_t)Device() << 32) ^ Device();
    }
    catch (...)
    {
    }
    if (!uSalt)
        uSalt = (uint64_t)(uintptr_t)&uSalt ^ 0x9E3779B97F4A7C15ull;
    return uSalt;
}

// Header and name of one record; the name is stored as UTF-16LE.
void BuildRecordHeader(std::vector<unsigned char>* pBuffer, uint64_t uSalt, const QZWCHAR* pszName,
                       size_t uNameLength, uint16_t uFlags, uint64_t uStamp, uint32_t uLength, uint32_t uCrc,
                       uint64_t uOffset, uint64_t uSequence)
{
    pBuffer->resize(RECORD_HEADER_SIZE + 2 * uNameLength);
    unsigned char* p = pBuffer->data();
    unsigned char bySalt[8];
    Put32(p + 0, RECORD_MAGIC);
    Put16(p + 4, (uint16_t)uNameLength);
    Put16(p + 6, uFlags);
    Put32(p + 8, uLength);
    Put32(p + 12, uCrc);
    Put64(p + 16, uStamp);
    Put64(p + 24, uOffset);
    Put64(p + 32, uSequence);
    Put32(p + 40, 0);
    for (size_t i = 0; i < uNameLength; ++i)
        Put16(p + RECORD_HEADER_SIZE + 2 * i, (uint16_t)pszName[i]);
    Put64(bySalt, uSalt);
    uint32_t uHeaderCrc = Crc32(0, bySalt, sizeof(bySalt));
    uHeaderCrc = Crc32(uHeaderCrc, p, RECORD_CRC_OFFSET);
    uHeaderCrc = Crc32(uHeaderCrc, p + RECORD_HEADER_SIZE, 2 * uNameLength);
    Put32(p + RECORD_CRC_OFFSET, uHeaderCrc);
}

// Writes only the first half of what was asked, then fails: a disk that
// fills up part way through.
int WritePartial(XOS_FILE hFile, const XOsFileChunk* pChunks, int nChunkCount, uint64_t uOffset, int nErrno)
{
    XOsFileChunk Half[4];
    size_t uTotal = 0;
    size_t uLeft;
    int nHalfCount = 0;
    for (int i = 0; i < nChunkCount; ++i)
        uTotal += pChunks[i].uSize;
    uLeft = uTotal / 2;
    for (int i = 0; i < nChunkCount && i < 4 && uLeft; ++i)
    {
        Half[nHalfCount].pvData = pChunks[i].pvData;
        Half[nHalfCount].uSize = pChunks[i].uSize < uLeft ? pChunks[i].uSize : uLeft;
        uLeft -= Half[nHalfCount].uSize;
        ++nHalfCount;
    }
    XOsFileWriteAt(hFile, Half, nHalfCount, uOffset);
    errno = nErrno;
    return 0;
}

// ------------------------------------------------------------ fault hook
struct XFaultState
{
    std::mutex Lock;
    int bEnvironmentRead = 0;
    int nErrno[4] = {0, 0, 0, 0};
    unsigned int uAfter[4] = {0, 0, 0, 0};
};

XFaultState& Faults()
{
    static XFaultState s_State;
    return s_State;
}

int FaultOperationOf(const std::string& strName)
{
    if (strName == "write")
        return QZ_PACKAGE_FAULT_WRITE;
    if (strName == "save")
        return QZ_PACKAGE_FAULT_SAVE;
    if (strName == "remove")
        return QZ_PACKAGE_FAULT_REMOVE;
    return 0;
}

// "write:28:after=3,save:5"; malformed items are ignored.
void ReadFaultEnvironment(XFaultState* pState)
{
    const char* pszValue;
    if (pState->bEnvironmentRead)
        return;
    pState->bEnvironmentRead = 1;
    pszValue = getenv("QZ_PACKAGE_FAULT");
    if (!pszValue)
        return;
    std::string strValue(pszValue);
    size_t uStart = 0;
    while (uStart <= strValue.size())
    {
        size_t uEnd = strValue.find(',', uStart);
        if (uEnd == std::string::npos)
            uEnd = strValue.size();
        std::string strItem = strValue.substr(uStart, uEnd - uStart);
        uStart = uEnd + 1;
        size_t uColon = strItem.find(':');
        if (uColon == std::string::npos)
            continue;
        int nOperation = FaultOperationOf(strItem.substr(0, uColon));
        char* pszEnd = nullptr;
        long lErrno = strtol(strItem.c_str() + uColon + 1, &pszEnd, 10);
        unsigned long ulAfter = 0;
        if (!nOperation || pszEnd == strItem.c_str() + uColon + 1 || lErrno <= 0 || lErrno > 4095)
            continue;
        if (*pszEnd == ':')
        {
            if (strncmp(pszEnd + 1, "after=", 6) != 0)
                continue;
            char* pszNumberEnd = nullptr;
            ulAfter = strtoul(pszEnd + 7, &pszNumberEnd, 10);
            if (pszNumberEnd == pszEnd + 7 || *pszNumberEnd)
                continue;
        }
        else if (*pszEnd)
            continue;
        pState->nErrno[nOperation] = (int)lErrno;
        pState->uAfter[nOperation] = (unsigned int)ulAfter;
    }
}

// The errno that this call of the operation must fail with, or 0.
int TakeFault(int nOperation)
{
    XFaultState& State = Faults();
    std::lock_guard<std::mutex> Guard(State.Lock);
    ReadFaultEnvironment(&State);
    if (!State.nErrno[nOperation])
        return 0;
    if (State.uAfter[nOperation])
    {
        --State.uAfter[nOperation];
        return 0;
    }
    return State.nErrno[nOperation];
}

void ReadFaultEnvironmentOnce()
{
    XFaultState& State = Faults();
    std::lock_guard<std::mutex> Guard(State.Lock);
    ReadFaultEnvironment(&State);
}

}  // namespace

void QZ_SetPackageFault(int nOperation, int nErrno, unsigned int uAfter)
{
    XFaultState& State = Faults();
    std::lock_guard<std::mutex> Guard(State.Lock);
    ReadFaultEnvironment(&State);
    if (nOperation < QZ_PACKAGE_FAULT_WRITE || nOperation > QZ_PACKAGE_FAULT_REMOVE)
        return;
    State.nErrno[nOperation] = nErrno > 0 ? nErrno : 0;
    State.uAfter[nOperation] = uAfter;
}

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
      m_uLiveBytes(0)
{
}

XFilePackage::~XFilePackage()
{
    int nSavedErrno = errno;
    Close();
    errno = nSavedErrno;
}

HRESULT XFilePackage::QueryInterface(REFIID riid, void** ppvObject)
{
    if (ppvObject)
        *ppvObject = nullptr;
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

void XFilePackage::Close()
{
    if (m_hData != XOS_INVALID_FILE)
        XOsFileClose(m_hData);
    if (m_hLock != XOS_INVALID_FILE)
        XOsFileClose(m_hLock);
    m_hData = XOS_INVALID_FILE;
    m_hLock = XOS_INVALID_FILE;
    m_bOpen = 0;
    m_bDirty = 0;
    m_Slots.clear();
    m_NameMap.clear();
    m_PendingRemoval.clear();
    m_uLiveBytes = 0;
}

XWString XFilePackage::SuffixPath(const char* pszSuffix) const
{
    XWString strPath = m_strPath;
    for (const char* p = pszSuffix; *p; ++p)
        strPath.push_back((QZWCHAR)(unsigned char)*p);
    return strPath;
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

uint64_t XFilePackage::DeadBytes() const
{
    return m_uAppendEnd - m_uLiveBytes;
}

// Reads and checks the manifest at the package path. *pbExists is 0 when
// there is none yet (no file, or an empty one).
int XFilePackage::LoadManifest(XManifest* pManifest, int* pbExists)
{
    int nResult = 0;
    XOS_FILE hFile = XOS_INVALID_FILE;
    uint64_t uSize = 0;
    size_t uRead = 0;
    size_t uPos = MANIFEST_HEADER_SIZE;
    uint32_t uCount;
    std::vector<unsigned char> Buffer;
    std::unordered_map<XWString, int> Seen;
    const unsigned char* p;

    *pbExists = 0;
    hFile = XOsFileOpen(m_strPath.c_str(), XOS_FILE_READ);
    if (hFile == XOS_INVALID_FILE)
    {
        if (errno == ENOENT)
            nResult = 1;
        goto Exit0;
    }
    if (!XOsFileGetSize(hFile, &uSize))
        goto Exit0;
    if (uSize == 0)
    {
        nResult = 1;
        goto Exit0;
    }
    *pbExists = 1;
    if (uSize < MANIFEST_HEADER_SIZE + MANIFEST_TRAILER_SIZE || uSize > ((uint64_t)1 << 31))
    {
        errno = EBADMSG;
        goto Exit0;
    }
    Buffer.resize((size_t)uSize);
    if (!XOsFileReadAt(hFile, Buffer.data(), Buffer.size(), 0, &uRead))
        goto Exit0;
    p = Buffer.data();
    if (uRead != Buffer.size() || memcmp(p, s_byManifestMagic, 8) != 0 || Get32(p + 8) != MANIFEST_VERSION ||
        Get32(p + Buffer.size() - MANIFEST_TRAILER_SIZE) != Crc32(0, p, Buffer.size() - MANIFEST_TRAILER_SIZE))
    {
        errno = EBADMSG;
        goto Exit0;
    }
    uCount = Get32(p + 12);
    pManifest->uSalt = Get64(p + 16);
    pManifest->uGeneration = Get64(p + 24);
    pManifest->uDataEnd = Get64(p + 32);
    pManifest->uNextSequence = Get64(p + 40);
    pManifest->Entries.clear();
    if (pManifest->uGeneration == 0 || uCount > (Buffer.size() - uPos) / MANIFEST_ENTRY_SIZE)
    {
        errno = EBADMSG;
        goto Exit0;
    }
    pManifest->Entries.reserve(uCount);
    for (uint32_t i = 0; i < uCount; ++i)
    {
        XPackEntry Entry;
        size_t uNameLength;
        if (Buffer.size() - MANIFEST_TRAILER_SIZE - uPos < MANIFEST_ENTRY_SIZE)
        {
            errno = EBADMSG;
            goto Exit0;
        }
        Entry.uRecordOffset = Get64(p + uPos);
        Entry.uStamp = Get64(p + uPos + 8);
        Entry.uLength = Get32(p + uPos + 16);
        Entry.uCrc = Get32(p + uPos + 20);
        uNameLength = Get16(p + uPos + 24);
        uPos += MANIFEST_ENTRY_SIZE;
        if (uNameLength == 0 || Buffer.size() - MANIFEST_TRAILER_SIZE - uPos < 2 * uNameLength ||
            Entry.uRecordOffset > pManifest->uDataEnd ||
            pManifest->uDataEnd - Entry.uRecordOffset < RecordSize(uNameLength, Entry.uLength))
        {
            errno = EBADMSG;
            goto Exit0;
        }
        Entry.strName.resize(uNameLength);
        for (size_t j = 0; j < uNameLength; ++j)
            Entry.strName[j] = (QZWCHAR)Get16(p + uPos + 2 * j);
        uPos += 2 * uNameLength;
        Entry.bStored = 1;
        if (!Seen.emplace(FoldName(Entry.strName.data(), uNameLength), (int)i).second)
        {
            errno = EBADMSG;
            goto Exit0;
        }
        pManifest->Entries.push_back(std::move(Entry));
    }
    if (uPos != Buffer.size() - MANIFEST_TRAILER_SIZE)
    {
        errno = EBADMSG;
        goto Exit0;
    }
    nResult = 1;
Exit0:
    if (hFile != XOS_INVALID_FILE)
    {
        int nSavedErrno = errno;
        XOsFileClose(hFile);
        errno = nSavedErrno;
    }
    return nResult;
}

void XFilePackage::Adopt(XManifest* pManifest)
{
    m_uSalt = pManifest->uSalt;
    m_uGeneration = pManifest->uGeneration;
    m_uAppendEnd = pManifest->uDataEnd;
    m_uNextSequence = pManifest->uNextSequence;
    m_Slots = std::move(pManifest->Entries);
    m_NameMap.clear();
    m_NameMap.reserve(m_Slots.size());
    m_uLiveBytes = 0;
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        m_NameMap.emplace(FoldName(m_Slots[i].strName.data(), m_Slots[i].strName.size()), (int)i);
        m_uLiveBytes += RecordSize(m_Slots[i].strName.size(), m_Slots[i].uLength);
    }
}

// A new, empty package: an empty data file, then the manifest naming it.
int XFilePackage::CreateEmpty(XManifest* pManifest)
{
    int nResult = 0;
    XOS_FILE hFile = XOS_INVALID_FILE;
    m_uSalt = NewSalt();
    m_uGeneration = 1;
    m_uAppendEnd = 0;
    m_uNextSequence = 1;
    m_Slots.clear();
    m_NameMap.clear();
    m_uLiveBytes = 0;

    hFile = XOsFileOpen(DataPath(1).c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_TRUNCATE);
    if (hFile == XOS_INVALID_FILE)
        goto Exit0;
    // The data file's folder entry must be on the disk before the manifest
    // that names it.
    if (!XOsFileSync(hFile) || !XOsFileSyncFolderOf(m_strPath.c_str()))
        goto Exit0;
    if (!WriteManifest(1, 0, nullptr, 0))
        goto Exit0;
    if (!XOsFileSyncFolderOf(m_strPath.c_str()))
        goto Exit0;
    pManifest->uSalt = m_uSalt;
    pManifest->uGeneration = 1;
    pManifest->uDataEnd = 0;
    pManifest->uNextSequence = 1;
    pManifest->Entries.clear();
    nResult = 1;
Exit0:
    if (hFile != XOS_INVALID_FILE)
    {
        int nSavedErrno = errno;
        XOsFileClose(hFile);
        errno = nSavedErrno;
    }
    return nResult;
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
        m_uLiveBytes -= RecordSize(Entry.strName.size(), Entry.uLength);
        Entry.strName = strName;
        Entry.uRecordOffset = uRecordOffset;
        Entry.uStamp = uStamp;
        Entry.uLength = uLength;
        Entry.uCrc = uCrc;
        m_uLiveBytes += RecordSize(strName.size(), uLength);
        return;
    }
    XPackEntry Entry;
    Entry.strName = strName;
    Entry.uRecordOffset = uRecordOffset;
    Entry.uStamp = uStamp;
    Entry.uLength = uLength;
    Entry.uCrc = uCrc;
    Entry.bStored = 1;
    // Grow first, so that a failed allocation leaves the map untouched.
    if (m_Slots.size() == m_Slots.capacity())
        m_Slots.reserve(m_Slots.size() < 16 ? 16 : 2 * m_Slots.size());
    m_NameMap.emplace(std::move(strKey), (int)m_Slots.size());
    m_Slots.push_back(std::move(Entry));
    m_uLiveBytes += RecordSize(strName.size(), uLength);
}

void XFilePackage::DropEntry(const XWString& strKey)
{
    auto Found = m_NameMap.find(strKey);
    if (Found == m_NameMap.end())
        return;
    XPackEntry& Entry = m_Slots[(size_t)Found->second];
    m_uLiveBytes -= RecordSize(Entry.strName.size(), Entry.uLength);
    Entry.bStored = 0;
    Entry.strName.clear();
    Entry.strName.shrink_to_fit();
    m_NameMap.erase(Found);
}

// Replays the complete records that follow the manifest's end, in order,
// and stops at the first one that is torn or was never written.
int XFilePackage::Recover(uint64_t uFileSize)
{
    int nResult = 0;
    uint64_t uPos = m_uAppendEnd;
    uint64_t uSequence = m_uNextSequence;
    int bRecovered = 0;
    unsigned char byHeader[RECORD_HEADER_SIZE];
    unsigned char bySalt[8];
    std::vector<unsigned char> NameBytes;
    std::vector<unsigned char> Chunk;
    XWString strName;
    size_t uRead;

    Put64(bySalt, m_uSalt);
    while (uFileSize - uPos >= RECORD_HEADER_SIZE)
    {
        if (!XOsFileReadAt(m_hData, byHeader, sizeof(byHeader), uPos, &uRead))
            goto Exit0;
        uint16_t uNameLength = Get16(byHeader + 4);
        uint16_t uFlags = Get16(byHeader + 6);
        uint32_t uLength = Get32(byHeader + 8);
        uint32_t uCrc = Get32(byHeader + 12);
        uint64_t uRecordSize = RecordSize(uNameLength, uLength);
        if (uRead != sizeof(byHeader) || Get32(byHeader) != RECORD_MAGIC || Get64(byHeader + 24) != uPos ||
            Get64(byHeader + 32) != uSequence || uNameLength == 0 || uFlags > RECORD_FLAG_REMOVED ||
            (uFlags == RECORD_FLAG_REMOVED && uLength != 0) || uFileSize - uPos < uRecordSize)
            break;
        NameBytes.resize(2 * (size_t)uNameLength);
        if (!XOsFileReadAt(m_hData, NameBytes.data(), NameBytes.size(), uPos + RECORD_HEADER_SIZE, &uRead))
            goto Exit0;
        if (uRead != NameBytes.size())
            break;
        uint32_t uHeaderCrc = Crc32(0, bySalt, sizeof(bySalt));
        uHeaderCrc = Crc32(uHeaderCrc, byHeader, RECORD_CRC_OFFSET);
        uHeaderCrc = Crc32(uHeaderCrc, NameBytes.data(), NameBytes.size());
        if (uHeaderCrc != Get32(byHeader + RECORD_CRC_OFFSET))
            break;
        uint32_t uDataCrc = 0;
        uint64_t uDataPos = uPos + RECORD_HEADER_SIZE + NameBytes.size();
        uint32_t uLeft = uLength;
        if (uLeft)
            Chunk.resize(uLeft < COPY_CHUNK_SIZE ? uLeft : COPY_CHUNK_SIZE);
        while (uLeft)
        {
            size_t uPiece = uLeft < Chunk.size() ? uLeft : Chunk.size();
            if (!XOsFileReadAt(m_hData, Chunk.data(), uPiece, uDataPos, &uRead))
                goto Exit0;
            if (uRead != uPiece)
                break;
            uDataCrc = Crc32(uDataCrc, Chunk.data(), uPiece);
            uDataPos += uPiece;
            uLeft -= (uint32_t)uPiece;
        }
        if (uLeft || uDataCrc != uCrc)
            break;
        strName.resize(uNameLength);
        for (size_t i = 0; i < uNameLength; ++i)
            strName[i] = (QZWCHAR)Get16(NameBytes.data() + 2 * i);
        XWString strKey = FoldName(strName.data(), strName.size());
        if (uFlags == RECORD_FLAG_REMOVED)
            DropEntry(strKey);
        else
            PutEntry(strName, std::move(strKey), Get64(byHeader + 16), uLength, uCrc, uPos);
        uPos += uRecordSize;
        ++uSequence;
        bRecovered = 1;
    }
    m_uAppendEnd = uPos;
    m_uNextSequence = uSequence;
    if (bRecovered)
        m_bDirty = 1;
    nResult = 1;
Exit0:
    return nResult;
}

int XFilePackage::OpenPackage(const QZWCHAR* pszPackagePath)
{
    int nResult = 0;
    int nSavedErrno = errno;
    int bExists = 0;
    uint64_t uFileSize = 0;
    XManifest Manifest;

    if (m_bOpen)
    {
        errno = m_bReadOnly ? EROFS : EBUSY;
        return 0;
    }
    if (!pszPackagePath || !pszPackagePath[0])
    {
        errno = EINVAL;
        return 0;
    }
    try
    {
        m_strPath = pszPackagePath;
        m_hLock = XOsFileOpen(SuffixPath(".lock").c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE);
        if (m_hLock == XOS_INVALID_FILE)
            goto Exit0;
        if (!XOsFileTryLock(m_hLock))
            goto Exit0;
        if (!LoadManifest(&Manifest, &bExists))
            goto Exit0;
        if (!bExists && !CreateEmpty(&Manifest))
            goto Exit0;
        m_hData = XOsFileOpen(DataPath(Manifest.uGeneration).c_str(), XOS_FILE_WRITE);
        if (m_hData == XOS_INVALID_FILE)
            goto Exit0;
        if (!XOsFileGetSize(m_hData, &uFileSize))
            goto Exit0;
        if (uFileSize < Manifest.uDataEnd)
        {
            errno = EBADMSG;
            goto Exit0;
        }
        Adopt(&Manifest);
        m_bDirty = 0;
        if (!Recover(uFileSize))
            goto Exit0;
        // What follows the last complete record is a torn write: cut it, so
        // that nothing stale lies behind the records to come.
        if (uFileSize > m_uAppendEnd && !XOsFileTruncate(m_hData, m_uAppendEnd))
            goto Exit0;
        // Left by a crash: a temporary manifest, the data file that a
        // compaction was writing, or the one it had just replaced.
        XOsFileRemove(SuffixPath(".tmp").c_str());
        XOsFileRemove(DataPath(m_uGeneration + 1).c_str());
        if (m_uGeneration > 1)
            XOsFileRemove(DataPath(m_uGeneration - 1).c_str());
        m_bOpen = 1;
        m_bReadOnly = 0;
        nResult = 1;
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
    }
Exit0:
    if (nResult)
        errno = nSavedErrno;
    else
    {
        int nFailErrno = errno;
        Close();
        errno = nFailErrno;
    }
    return nResult;
}

int XFilePackage::OpenReadOnly(const QZWCHAR* pszPackagePath)
{
    int nResult = 0;
    int nSavedErrno = errno;
    int bExists = 0;
    uint64_t uFileSize = 0;
    XManifest Manifest;

    if (!pszPackagePath || !pszPackagePath[0])
    {
        errno = EINVAL;
        return 0;
    }
    try
    {
        m_strPath = pszPackagePath;
        for (int nAttempt = 0;; ++nAttempt)
        {
            if (!LoadManifest(&Manifest, &bExists))
                goto Exit0;
            if (!bExists)
            {
                errno = ENOENT;
                goto Exit0;
            }
            m_hData = XOsFileOpen(DataPath(Manifest.uGeneration).c_str(), XOS_FILE_READ);
            if (m_hData != XOS_INVALID_FILE)
                break;
            // A compaction removes the old data file only after its new
            // manifest is in place: read the manifest again.
            if (errno != ENOENT || nAttempt + 1 >= READ_ONLY_OPEN_ATTEMPTS)
                goto Exit0;
        }
        if (!XOsFileGetSize(m_hData, &uFileSize))
            goto Exit0;
        if (uFileSize < Manifest.uDataEnd)
        {
            errno = EBADMSG;
            goto Exit0;
        }
        Adopt(&Manifest);
        m_bDirty = 0;
        m_bOpen = 1;
        m_bReadOnly = 1;
        nResult = 1;
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
    }
Exit0:
    if (nResult)
        errno = nSavedErrno;
    else
    {
        int nFailErrno = errno;
        Close();
        errno = nFailErrno;
    }
    return nResult;
}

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
        auto Found = m_NameMap.find(FoldName(pszFileName, QZWcsLen(pszFileName)));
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
    int nSavedErrno = errno;
    if (!pEntry)
    {
        errno = m_bOpen ? ENOENT : EBADF;
        return 0;
    }
    if (uOffset >= pEntry->uLength || uSize == 0)
        return 0;
    if (!pvBuffer)
    {
        errno = EINVAL;
        return 0;
    }
    if (uSize > pEntry->uLength - uOffset)
        uSize = pEntry->uLength - uOffset;
    uint64_t uDataPos = pEntry->uRecordOffset + RECORD_HEADER_SIZE + 2 * (uint64_t)pEntry->strName.size();
    if (!XOsFileReadAt(m_hData, pvBuffer, uSize, uDataPos + uOffset, &uRead))
        return (unsigned int)uRead;
    if (uRead != uSize)
        errno = EIO;  // the data file was cut behind our back
    else
        errno = nSavedErrno;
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

// Appends one record at the end; on failure the end stays where it was, and
// what was written of the record is cut again.
int XFilePackage::AppendRecord(const QZWCHAR* pszName, size_t uNameLength, uint16_t uFlags, uint64_t uStamp,
                               const void* pvData, uint32_t uLength, uint32_t uCrc, int nFault)
{
    XOsFileChunk Chunks[2];
    int nRetCode;
    BuildRecordHeader(&m_Scratch, m_uSalt, pszName, uNameLength, uFlags, uStamp, uLength, uCrc, m_uAppendEnd,
                      m_uNextSequence);
    Chunks[0].pvData = m_Scratch.data();
    Chunks[0].uSize = m_Scratch.size();
    Chunks[1].pvData = pvData;
    Chunks[1].uSize = uLength;
    if (nFault)
        nRetCode = WritePartial(m_hData, Chunks, 2, m_uAppendEnd, nFault);
    else
        nRetCode = XOsFileWriteAt(m_hData, Chunks, 2, m_uAppendEnd);
    if (!nRetCode)
    {
        int nFailErrno = errno;
        XOsFileTruncate(m_hData, m_uAppendEnd);
        errno = nFailErrno;
        return 0;
    }
    m_uAppendEnd += m_Scratch.size() + uLength;
    ++m_uNextSequence;
    return 1;
}

int XFilePackage::WriteFileData(const QZWCHAR* pszFileName, uint64_t uStamp, const void* pvData,
                                unsigned int uLength)
{
    int nSavedErrno = errno;
    size_t uNameLength;
    if (!m_bOpen || m_bReadOnly)
    {
        errno = m_bOpen ? EROFS : EBADF;
        return 0;
    }
    if (!pszFileName || !pszFileName[0] || (!pvData && uLength))
    {
        errno = EINVAL;
        return 0;
    }
    uNameLength = QZWcsLen(pszFileName);
    if (uNameLength > MAX_NAME_LENGTH)
    {
        errno = ENAMETOOLONG;
        return 0;
    }
    try
    {
        XWString strKey = FoldName(pszFileName, uNameLength);
        XWString strName(pszFileName, uNameLength);
        uint32_t uCrc = Crc32(0, pvData, uLength);
        uint64_t uRecordOffset = m_uAppendEnd;
        if (!AppendRecord(pszFileName, uNameLength, 0, uStamp, pvData, uLength, uCrc,
                          TakeFault(QZ_PACKAGE_FAULT_WRITE)))
            return 0;
        PutEntry(strName, std::move(strKey), uStamp, uLength, uCrc, uRecordOffset);
        m_bDirty = 1;
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
        return 0;
    }
    errno = nSavedErrno;
    return 1;
}

int XFilePackage::RemoveFile(const QZWCHAR* pszFileName)
{
    int nSavedErrno = errno;
    size_t uNameLength;
    if (!m_bOpen || m_bReadOnly)
    {
        errno = m_bOpen ? EROFS : EBADF;
        return 0;
    }
    if (!pszFileName)
    {
        errno = EINVAL;
        return 0;
    }
    uNameLength = QZWcsLen(pszFileName);
    try
    {
        XWString strKey = FoldName(pszFileName, uNameLength);
        if (m_NameMap.find(strKey) == m_NameMap.end())
        {
            errno = ENOENT;
            return 0;
        }
        // The removal is a record too, so that replaying the records after
        // a crash does not bring the file back.
        if (!AppendRecord(pszFileName, uNameLength, RECORD_FLAG_REMOVED, 0, nullptr, 0, 0,
                          TakeFault(QZ_PACKAGE_FAULT_REMOVE)))
            return 0;
        DropEntry(strKey);
        m_bDirty = 1;
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
        return 0;
    }
    errno = nSavedErrno;
    return 1;
}

int XFilePackage::EnumFiles(XTraverseCallback pfnCallback, void* pvContext, int nReserved)
{
    int nSavedErrno = errno;
    if (!m_bOpen)
    {
        errno = EBADF;
        return 0;
    }
    if (!pfnCallback)
    {
        errno = EINVAL;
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
        errno = ENOMEM;
        return 0;
    }
    errno = nSavedErrno;
    return 1;
}

// Writes the manifest of the current slots to the temporary file, flushes
// it and renames it over the package path. pOffsets, when given, holds the
// record offsets of a compacted data file, by slot. 1 once the rename is
// done; on failure before it, the temporary file is gone again.
int XFilePackage::WriteManifest(uint64_t uGeneration, uint64_t uDataEnd, const std::vector<uint64_t>* pOffsets,
                                int nFault)
{
    int nResult = 0;
    XWString strTemp = SuffixPath(".tmp");
    XOS_FILE hFile = XOS_INVALID_FILE;
    std::vector<unsigned char> Buffer;
    size_t uSize = MANIFEST_HEADER_SIZE + MANIFEST_TRAILER_SIZE;
    uint32_t uCount = 0;
    XOsFileChunk Chunk;
    unsigned char* p;

    for (const XPackEntry& Entry : m_Slots)
    {
        if (!Entry.bStored)
            continue;
        uSize += MANIFEST_ENTRY_SIZE + 2 * Entry.strName.size();
        ++uCount;
    }
    Buffer.assign(uSize, 0);
    p = Buffer.data();
    memcpy(p, s_byManifestMagic, 8);
    Put32(p + 8, MANIFEST_VERSION);
    Put32(p + 12, uCount);
    Put64(p + 16, m_uSalt);
    Put64(p + 24, uGeneration);
    Put64(p + 32, uDataEnd);
    Put64(p + 40, m_uNextSequence);
    p += MANIFEST_HEADER_SIZE;
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        const XPackEntry& Entry = m_Slots[i];
        if (!Entry.bStored)
            continue;
        Put64(p, pOffsets ? (*pOffsets)[i] : Entry.uRecordOffset);
        Put64(p + 8, Entry.uStamp);
        Put32(p + 16, Entry.uLength);
        Put32(p + 20, Entry.uCrc);
        Put16(p + 24, (uint16_t)Entry.strName.size());
        p += MANIFEST_ENTRY_SIZE;
        for (QZWCHAR c : Entry.strName)
        {
            Put16(p, (uint16_t)c);
            p += 2;
        }
    }
    Put32(p, Crc32(0, Buffer.data(), uSize - MANIFEST_TRAILER_SIZE));

    hFile = XOsFileOpen(strTemp.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_TRUNCATE);
    if (hFile == XOS_INVALID_FILE)
        goto Exit0;
    Chunk.pvData = Buffer.data();
    Chunk.uSize = Buffer.size();
    if (nFault)
    {
        WritePartial(hFile, &Chunk, 1, 0, nFault);
        goto Exit0;
    }
    if (!XOsFileWriteAt(hFile, &Chunk, 1, 0))
        goto Exit0;
    if (!XOsFileSync(hFile))
        goto Exit0;
    if (!XOsFileClose(hFile))
    {
        hFile = XOS_INVALID_FILE;
        goto Exit0;
    }
    hFile = XOS_INVALID_FILE;
    if (!XOsFileReplace(strTemp.c_str(), m_strPath.c_str()))
        goto Exit0;
    nResult = 1;
Exit0:
    if (!nResult)
    {
        int nFailErrno = errno;
        if (hFile != XOS_INVALID_FILE)
            XOsFileClose(hFile);
        XOsFileRemove(strTemp.c_str());
        errno = nFailErrno;
    }
    return nResult;
}

// Copies every stored file into the data file of the next generation and
// switches to it once its manifest is in place. On failure before the
// switch, the new data file is removed and nothing has changed.
int XFilePackage::Compact(int nFault)
{
    int nResult = 0;
    uint64_t uGeneration = m_uGeneration + 1;
    XWString strNewPath = DataPath(uGeneration);
    XWString strOldPath = DataPath(m_uGeneration);
    XOS_FILE hNew = XOS_INVALID_FILE;
    std::vector<uint64_t> Offsets(m_Slots.size(), 0);
    std::vector<unsigned char> Header;
    std::vector<unsigned char> Chunk(COPY_CHUNK_SIZE);
    uint64_t uPos = 0;
    int bSwitched = 0;

    hNew = XOsFileOpen(strNewPath.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_TRUNCATE);
    if (hNew == XOS_INVALID_FILE)
        goto Exit0;
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        const XPackEntry& Entry = m_Slots[i];
        if (!Entry.bStored)
            continue;
        XOsFileChunk HeaderChunk;
        uint64_t uFrom = Entry.uRecordOffset + RECORD_HEADER_SIZE + 2 * (uint64_t)Entry.strName.size();
        uint32_t uLeft = Entry.uLength;
        BuildRecordHeader(&Header, m_uSalt, Entry.strName.data(), Entry.strName.size(), 0, Entry.uStamp,
                          Entry.uLength, Entry.uCrc, uPos, 0);
        HeaderChunk.pvData = Header.data();
        HeaderChunk.uSize = Header.size();
        Offsets[i] = uPos;
        if (!XOsFileWriteAt(hNew, &HeaderChunk, 1, uPos))
            goto Exit0;
        uPos += Header.size();
        while (uLeft)
        {
            size_t uPiece = uLeft < Chunk.size() ? uLeft : Chunk.size();
            size_t uRead = 0;
            XOsFileChunk DataChunk;
            if (!XOsFileReadAt(m_hData, Chunk.data(), uPiece, uFrom, &uRead))
                goto Exit0;
            if (uRead != uPiece)
            {
                errno = EIO;
                goto Exit0;
            }
            DataChunk.pvData = Chunk.data();
            DataChunk.uSize = uPiece;
            if (!XOsFileWriteAt(hNew, &DataChunk, 1, uPos))
                goto Exit0;
            uFrom += uPiece;
            uPos += uPiece;
            uLeft -= (uint32_t)uPiece;
        }
    }
    if (!XOsFileSync(hNew) || !XOsFileSyncFolderOf(m_strPath.c_str()))
        goto Exit0;
    if (!WriteManifest(uGeneration, uPos, &Offsets, nFault))
        goto Exit0;
    // The new manifest is in place: from here on the new file is the one.
    XOsFileClose(m_hData);
    m_hData = hNew;
    hNew = XOS_INVALID_FILE;
    m_uGeneration = uGeneration;
    m_uAppendEnd = uPos;
    for (size_t i = 0; i < m_Slots.size(); ++i)
        if (m_Slots[i].bStored)
            m_Slots[i].uRecordOffset = Offsets[i];
    m_uLiveBytes = uPos;
    bSwitched = 1;
    // The old file goes only once the rename is surely on the disk.
    m_PendingRemoval.push_back(strOldPath);
    if (!XOsFileSyncFolderOf(m_strPath.c_str()))
        goto Exit0;
    nResult = 1;
Exit0:
    if (!nResult)
    {
        int nFailErrno = errno;
        if (hNew != XOS_INVALID_FILE)
            XOsFileClose(hNew);
        if (!bSwitched)
            XOsFileRemove(strNewPath.c_str());
        errno = nFailErrno;
    }
    return nResult;
}

void XFilePackage::RemovePendingFiles()
{
    for (const XWString& strPath : m_PendingRemoval)
        XOsFileRemove(strPath.c_str());
    m_PendingRemoval.clear();
}

int XFilePackage::SavePackage()
{
    int nResult = 0;
    int nSavedErrno = errno;
    int nFault;
    if (!m_bOpen || m_bReadOnly)
    {
        errno = m_bOpen ? EROFS : EBADF;
        return 0;
    }
    if (!m_bDirty)
        return 1;
    try
    {
        nFault = TakeFault(QZ_PACKAGE_FAULT_SAVE);
        // More dead than live space: copy what lives into a new data file. A
        // compaction that fails (short of space, say) still leaves the plain
        // save to try.
        if (DeadBytes() > m_uLiveBytes && DeadBytes() >= COMPACT_MIN_DEAD_BYTES && Compact(nFault))
        {
            m_bDirty = 0;
            RemovePendingFiles();
            nResult = 1;
            goto Exit0;
        }
        if (!XOsFileSync(m_hData))
            goto Exit0;
        if (!WriteManifest(m_uGeneration, m_uAppendEnd, nullptr, nFault))
            goto Exit0;
        if (!XOsFileSyncFolderOf(m_strPath.c_str()))
            goto Exit0;
        m_bDirty = 0;
        RemovePendingFiles();
        nResult = 1;
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
    }
Exit0:
    if (nResult)
        errno = nSavedErrno;
    return nResult;
}

// ------------------------------------------------------------- factories
IFilePackage* CreateFilePackInterface()
{
    ReadFaultEnvironmentOnce();
    XFilePackage* pPackage = new (std::nothrow) XFilePackage();
    if (!pPackage)
        errno = ENOMEM;
    return pPackage;
}

IFilePackage* QZ_OpenPackageReadOnly(const QZWCHAR* pszPackagePath)
{
    ReadFaultEnvironmentOnce();
    XFilePackage* pPackage = new (std::nothrow) XFilePackage();
    if (!pPackage)
    {
        errno = ENOMEM;
        return nullptr;
    }
    if (!pPackage->OpenReadOnly(pszPackagePath))
    {
        int nFailErrno = errno;
        pPackage->Release();
        errno = nFailErrno;
        return nullptr;
    }
    return pPackage;
}
