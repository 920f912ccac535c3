// The cache package. Writes append records to the data file without a
// flush; SavePackage flushes the data file and appends the changes since the
// last save to the journal of the manifest, or, now and then, replaces the
// manifest through a temporary file, so a crash at any moment leaves the
// last saved state or the new one. Records appended after the last save
// carry checksums and sequence numbers, and opening replays every complete
// one of them.
#include "FilePackage.h"

#include <errno.h>
#include <string.h>

#include <new>
#include <random>
#include <string>

#include "QZPackageExt.h"
#include "XOsErrno.h"
#include "XOsFile.h"
#include "XWideString.h"

namespace
{

// Below this much dead space a compaction would not pay for its flushes.
const uint64_t COMPACT_MIN_DEAD_BYTES = 1u << 20;
const size_t COPY_CHUNK_SIZE = 1u << 20;
// A tool's view retries when a save of the writer replaced the data file
// between reading the manifest and opening the data file.
const int READ_ONLY_OPEN_ATTEMPTS = 8;
// Sets of damaged files kept beside the package, the newest ones.
const unsigned long PACKAGE_DAMAGED_KEPT = 3;
// A journal longer than the manifest (and than this) makes the next save
// write the manifest anew, so that an open reads at most about twice the
// manifest.
const uint64_t JOURNAL_MIN_REWRITE_SIZE = 64u << 10;
// Room a rewrite or compaction leaves on the disk beyond what it writes.
const uint64_t SAVE_FREE_SPACE_MARGIN = 4u << 20;
// After a failed rewrite or compaction, the next one waits for this much
// change (bytes appended), at least.
const uint64_t REWRITE_RETRY_MIN_BYTES = 4u << 20;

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

}  // namespace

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
    std::vector<unsigned char> Buffer;

    *pbExists = 0;
    hFile = m_Io.Open(m_strPath.c_str(), XOS_FILE_READ);
    if (hFile == XOS_INVALID_FILE)
    {
        if (errno == ENOENT)
            nResult = 1;
        goto Exit0;
    }
    if (!m_Io.GetSize(hFile, &uSize))
        goto Exit0;
    if (uSize == 0)
    {
        nResult = 1;
        goto Exit0;
    }
    *pbExists = 1;
    if (uSize > MANIFEST_MAX_SIZE)
    {
        errno = EBADMSG;
        goto Exit0;
    }
    Buffer.resize((size_t)uSize);
    if (!m_Io.ReadAt(hFile, Buffer.data(), Buffer.size(), 0, &uRead))
        goto Exit0;
    if (uRead != Buffer.size())
    {
        errno = EBADMSG;
        goto Exit0;
    }
    if (!DecodeManifest(Buffer.data(), Buffer.size(), pManifest))
        goto Exit0;
    nResult = 1;
Exit0:
    if (hFile != XOS_INVALID_FILE)
    {
        XOsErrnoKeeper Errno;
        m_Io.Close(hFile);
    }
    return nResult;
}

void XFilePackage::Adopt(XManifest* pManifest)
{
    m_uSalt = pManifest->uSalt;
    m_uGeneration = pManifest->uGeneration;
    m_uAppendEnd = pManifest->uDataEnd;
    m_uNextSequence = pManifest->uNextSequence;
    m_uSavedEnd = pManifest->uDataEnd;
    m_uManifestCrc = pManifest->uCrc;
    m_uManifestBase = pManifest->uNextSequence;
    m_uSavedSequence = pManifest->uNextSequence;
    m_Slots.clear();
    m_Slots.reserve(pManifest->Entries.size());
    m_NameMap.clear();
    m_NameMap.reserve(pManifest->Entries.size());
    m_uLiveBytes = 0;
    m_uManifestBytes = MANIFEST_HEADER_SIZE + MANIFEST_TRAILER_SIZE;
    for (XManifestEntry& Entry : pManifest->Entries)
    {
        XPackEntry Slot;
        static_cast<XManifestEntry&>(Slot) = std::move(Entry);
        Slot.bStored = 1;
        Slot.bChanged = 0;
        m_NameMap.emplace(PackageNameKey(Slot.strName.data(), Slot.strName.size()), (int)m_Slots.size());
        m_uLiveBytes += RecordSize(Slot.strName.size(), Slot.uLength);
        m_uManifestBytes += ManifestEntrySize(Slot.strName.size());
        m_Slots.push_back(std::move(Slot));
    }
    pManifest->Entries.clear();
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

    hFile = m_Io.Open(DataPath(1).c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_TRUNCATE);
    if (hFile == XOS_INVALID_FILE)
        goto Exit0;
    // The data file's folder entry must be on the disk before the manifest
    // that names it.
    if (!m_Io.Sync(hFile) || !m_Io.SyncFolderOf(m_strPath.c_str()))
        goto Exit0;
    if (!WriteManifest(1, 0, nullptr, &pManifest->uCrc))
        goto Exit0;
    if (!m_Io.SyncFolderOf(m_strPath.c_str()))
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
        XOsErrnoKeeper Errno;
        m_Io.Close(hFile);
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
        if (!Entry.bChanged)
            m_ChangedSlots.push_back(Found->second);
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
    m_uLiveBytes -= RecordSize(Entry.strName.size(), Entry.uLength);
    m_uManifestBytes -= ManifestEntrySize(Entry.strName.size());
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
    // After the last record that changed something: reserved places behind
    // it belong to streams that never committed, and are cut.
    uint64_t uKeptEnd = uPos;
    uint64_t uKeptSequence = uSequence;
    unsigned char byHeader[RECORD_HEADER_SIZE];
    std::vector<unsigned char> NameBytes;
    std::vector<unsigned char> Chunk;
    XWString strName;
    size_t uRead;

    while (uFileSize - uPos >= RECORD_HEADER_SIZE)
    {
        XRecordHeader Header;
        if (!m_Io.ReadAt(m_hData, byHeader, sizeof(byHeader), uPos, &uRead))
            goto Exit0;
        if (uRead != sizeof(byHeader) || !DecodeRecordHeader(byHeader, &Header) || Header.uOffset != uPos ||
            Header.uSequence != uSequence || uFileSize - uPos < RecordSize(Header.uNameLength, Header.uLength))
            break;
        NameBytes.resize(2 * (size_t)Header.uNameLength);
        if (!m_Io.ReadAt(m_hData, NameBytes.data(), NameBytes.size(), uPos + RECORD_OFFSET_NAME, &uRead))
            goto Exit0;
        if (uRead != NameBytes.size() ||
            !RecordHeaderCrcMatches(m_uSalt, byHeader, NameBytes.data(), Header.uNameLength))
            break;
        if (Header.uFlags == RECORD_FLAG_RESERVED)
        {
            // The place of a file being written: nothing until a commit.
            uPos += RecordSize(Header.uNameLength, Header.uLength);
            ++uSequence;
            continue;
        }
        uint32_t uDataCrc = 0;
        uint64_t uDataPos = uPos + RecordContentOffset(Header.uNameLength);
        uint32_t uLeft = Header.uLength;
        if (uLeft)
            Chunk.resize(uLeft < COPY_CHUNK_SIZE ? uLeft : COPY_CHUNK_SIZE);
        while (uLeft)
        {
            size_t uPiece = uLeft < Chunk.size() ? uLeft : Chunk.size();
            if (!m_Io.ReadAt(m_hData, Chunk.data(), uPiece, uDataPos, &uRead))
                goto Exit0;
            if (uRead != uPiece)
                break;
            uDataCrc = PackageCrc32(uDataCrc, Chunk.data(), uPiece);
            uDataPos += uPiece;
            uLeft -= (uint32_t)uPiece;
        }
        if (uLeft || uDataCrc != Header.uCrc)
            break;
        DecodeName(NameBytes.data(), Header.uNameLength, &strName);
        XWString strKey = PackageNameKey(strName.data(), strName.size());
        if (Header.uFlags == RECORD_FLAG_REMOVED)
            DropEntry(strKey);
        else if (Header.uFlags == RECORD_FLAG_COMMITTED)
        {
            // Chunk holds the whole content of a record this small.
            uint64_t uReservedOffset = 0;
            uint32_t uFileCrc = 0;
            XRecordHeader Reserved;
            DecodeCommitContent(Chunk.data(), &uReservedOffset, &uFileCrc);
            int nChecked = CheckReserved(uReservedOffset, uPos, strKey, uFileCrc, &Reserved, &Chunk);
            if (nChecked < 0)
                goto Exit0;
            if (!nChecked)
                break;
            PutEntry(strName, std::move(strKey), Reserved.uStamp, Reserved.uLength, uFileCrc, uReservedOffset);
        }
        else
            PutEntry(strName, std::move(strKey), Header.uStamp, Header.uLength, Header.uCrc, uPos);
        uPos += RecordSize(Header.uNameLength, Header.uLength);
        ++uSequence;
        bRecovered = 1;
        uKeptEnd = uPos;
        uKeptSequence = uSequence;
    }
    m_uAppendEnd = uKeptEnd;
    m_uNextSequence = uKeptSequence;
    if (bRecovered)
        m_bDirty = 1;
    nResult = 1;
Exit0:
    return nResult;
}

// Left by a crash: a temporary manifest, the data file that a compaction
// was writing, or the one it had just replaced.
void XFilePackage::RemoveLeftovers()
{
    m_Io.Remove(SuffixPath(".tmp").c_str());
    m_Io.Remove(DataPath(m_uGeneration + 1).c_str());
    if (m_uGeneration > 1)
        m_Io.Remove(DataPath(m_uGeneration - 1).c_str());
}

// Reads the manifest and opens the data file it names. A writer creates an
// empty package when there is none; a view finds none (ENOENT), and reads
// the manifest again when a compaction removed the data file in between.
int XFilePackage::OpenData(XManifest* pManifest, int bReadOnly, const char** ppszDamage)
{
    int bExists = 0;
    *ppszDamage = nullptr;
    for (int nAttempt = 0;; ++nAttempt)
    {
        if (!LoadManifest(pManifest, &bExists))
        {
            if (errno == EBADMSG)
                *ppszDamage = "manifest";
            return 0;
        }
        if (!bExists)
        {
            if (bReadOnly)
            {
                errno = ENOENT;
                return 0;
            }
            if (!CreateEmpty(pManifest))
                return 0;
        }
        m_hData = m_Io.Open(DataPath(pManifest->uGeneration).c_str(), bReadOnly ? XOS_FILE_READ : XOS_FILE_WRITE);
        if (m_hData != XOS_INVALID_FILE)
            return 1;
        // A compaction removes the old data file only after its new
        // manifest is in place; the writer holds the lock, so only a view
        // can meet that, and for a writer the file is gone for good.
        if (errno == ENOENT && !bReadOnly)
            *ppszDamage = "data file missing";
        if (!bReadOnly || errno != ENOENT || nAttempt + 1 >= READ_ONLY_OPEN_ATTEMPTS)
            return 0;
    }
}

namespace
{
struct XFolderNames
{
    std::vector<XWString> Names;
};

void CollectFolderName(const QZWCHAR* pszName, void* pvContext)
{
    ((XFolderNames*)pvContext)->Names.push_back(pszName);
}

// The number of a set put aside, "<n>" or "<n>.<rest>" after the prefix; 0
// when the name is none of them.
unsigned long SetAsideNumber(const XWString& strName, const XWString& strPrefix)
{
    unsigned long ulNumber = 0;
    size_t i = strPrefix.size();
    if (strName.compare(0, strPrefix.size(), strPrefix) != 0 || i >= strName.size())
        return 0;
    for (; i < strName.size() && strName[i] >= '0' && strName[i] <= '9' && ulNumber < 100000000; ++i)
        ulNumber = ulNumber * 10 + (unsigned long)(strName[i] - '0');
    if (i < strName.size() && strName[i] != '.')
        return 0;
    return ulNumber;
}

// 1 for a file of the live package: its manifest, journal, temporary
// manifest or a data file "<gen>.dat".
int IsPackageSuffix(const XWString& strSuffix)
{
    if (strSuffix.empty() || strSuffix == QZW(".tmp") || strSuffix == QZW(".journal"))
        return 1;
    if (strSuffix.size() < 6 || strSuffix[0] != '.' || strSuffix.compare(strSuffix.size() - 4, 4, QZW(".dat")) != 0)
        return 0;
    for (size_t i = 1; i + 4 < strSuffix.size(); ++i)
        if (strSuffix[i] < '0' || strSuffix[i] > '9')
            return 0;
    return 1;
}
}  // namespace

// Moves the files of a package that failed its own checks to the next
// numbered name beside it, "<P>.damaged.<n>" plus the suffix each had, and
// keeps the newest few of those sets. The lock file stays.
int XFilePackage::SetAside(const char* pszDamage)
{
    int nResult = 0;
    XFolderNames Folder;
    size_t uSlash = m_strPath.find_last_of(QZW("/\\"));
    XWString strFolder = uSlash == XWString::npos ? XWString() : m_strPath.substr(0, uSlash + 1);
    XWString strOwn = uSlash == XWString::npos ? m_strPath : m_strPath.substr(uSlash + 1);
    XWString strPrefix = strOwn + QZW(".damaged.");
    unsigned long ulLast = 0;
    unsigned long ulNew;
    XWString strSet;

    if (!m_Io.ListFolderOf(m_strPath.c_str(), CollectFolderName, &Folder))
        goto Exit0;
    for (const XWString& strName : Folder.Names)
    {
        unsigned long ulNumber = SetAsideNumber(strName, strPrefix);
        if (ulNumber > ulLast)
            ulLast = ulNumber;
    }
    ulNew = ulLast + 1;
    {
        std::string strNumber = std::to_string(ulNew);
        strSet = strPrefix + XWString(strNumber.begin(), strNumber.end());
    }
    for (const XWString& strName : Folder.Names)
    {
        unsigned long ulNumber = SetAsideNumber(strName, strPrefix);
        if (ulNumber && ulNumber + PACKAGE_DAMAGED_KEPT <= ulNew)
            m_Io.Remove((strFolder + strName).c_str());
    }
    for (const XWString& strName : Folder.Names)
    {
        if (strName.compare(0, strOwn.size(), strOwn) != 0)
            continue;
        XWString strSuffix = strName.substr(strOwn.size());
        if (!IsPackageSuffix(strSuffix))
            continue;
        if (strSuffix == QZW(".tmp"))
            m_Io.Remove((strFolder + strName).c_str());
        else if (!m_Io.Replace((strFolder + strName).c_str(), (strFolder + strSet + strSuffix).c_str()))
            goto Exit0;
    }
    if (!m_Io.SyncFolderOf(m_strPath.c_str()))
        goto Exit0;
    Log(LOG_WARNING, "cache package %ws damaged (%s): set aside as %ws%ws, starting empty", m_strPath.c_str(),
        pszDamage, strFolder.c_str(), strSet.c_str());
    nResult = 1;
Exit0:
    return nResult;
}

// Reads and applies the journal of the manifest just adopted: every batch
// that checks out and follows on from the state so far. *pbStale is 1 when
// the journal belongs to another manifest (it is then ignored, and a writer
// starts it anew). A batch that reaches past the data file is damage.
int XFilePackage::LoadJournal(uint64_t uFileSize, int bReadOnly, int* pbStale, const char** ppszDamage)
{
    uint64_t uSize = 0;
    size_t uRead = 0;
    size_t uPos = JOURNAL_HEADER_SIZE;
    std::vector<unsigned char> Buffer;
    XJournalHeader Header;
    XJournalBatch Batch;

    *pbStale = 0;
    m_uJournalEnd = 0;
    m_hJournal = m_Io.Open(JournalPath().c_str(), bReadOnly ? XOS_FILE_READ : XOS_FILE_WRITE);
    if (m_hJournal == XOS_INVALID_FILE)
        return errno == ENOENT;
    if (!m_Io.GetSize(m_hJournal, &uSize))
        return 0;
    if (uSize > MANIFEST_MAX_SIZE)
    {
        *pbStale = 1;
        return 1;
    }
    Buffer.resize((size_t)uSize);
    if (!m_Io.ReadAt(m_hJournal, Buffer.data(), Buffer.size(), 0, &uRead))
        return 0;
    Buffer.resize(uRead);
    if (!DecodeJournalHeader(Buffer.data(), Buffer.size(), m_uSalt, &Header) || Header.uGeneration != m_uGeneration ||
        Header.uBaseSequence != m_uManifestBase || Header.uManifestCrc != m_uManifestCrc)
    {
        *pbStale = 1;
        return 1;
    }
    m_uJournalEnd = JOURNAL_HEADER_SIZE;
    while (uPos < Buffer.size())
    {
        size_t uBatchSize = 0;
        if (!DecodeJournalBatch(Buffer.data() + uPos, Buffer.size() - uPos, m_uSalt, &Batch, &uBatchSize) ||
            Batch.uFirstSequence != m_uNextSequence || Batch.uDataEnd < m_uAppendEnd)
            break;  // torn by a crash: the records behind it replay
        if (Batch.uDataEnd > uFileSize)
        {
            *ppszDamage = "data file cut short";
            errno = EBADMSG;
            return 0;
        }
        for (XJournalChange& Change : Batch.Changes)
        {
            XWString strKey = PackageNameKey(Change.Entry.strName.data(), Change.Entry.strName.size());
            if (Change.uKind == CHANGE_REMOVED)
                DropEntry(strKey);
            else
                PutEntry(Change.Entry.strName, std::move(strKey), Change.Entry.uStamp, Change.Entry.uLength,
                         Change.Entry.uCrc, Change.Entry.uRecordOffset);
        }
        m_uAppendEnd = Batch.uDataEnd;
        m_uSavedEnd = Batch.uDataEnd;
        m_uNextSequence = Batch.uNextSequence;
        uPos += uBatchSize;
        m_uJournalEnd = uPos;
    }
    m_uSavedSequence = m_uNextSequence;
    ClearChanges();
    return 1;
}

// The saved state: the manifest, its data file and its journal. A view
// reads the manifest again when a save replaced it while the view read.
int XFilePackage::OpenState(XManifest* pManifest, int bReadOnly, uint64_t* puFileSize, const char** ppszDamage)
{
    uint32_t uLastCrc = 0;
    for (int nAttempt = 0;; ++nAttempt)
    {
        int bStale = 0;
        if (!OpenData(pManifest, bReadOnly, ppszDamage))
            return 0;
        if (!m_Io.GetSize(m_hData, puFileSize))
            return 0;
        if (*puFileSize < pManifest->uDataEnd)
        {
            *ppszDamage = "data file cut short";
            errno = EBADMSG;
            return 0;
        }
        Adopt(pManifest);
        if (!LoadJournal(*puFileSize, bReadOnly, &bStale, ppszDamage))
            return 0;
        if (!bReadOnly || !bStale || m_uManifestCrc == uLastCrc || nAttempt + 1 >= READ_ONLY_OPEN_ATTEMPTS)
            return 1;
        uLastCrc = m_uManifestCrc;
        CloseFiles();
    }
}

// Both opens: the writer's takes the lock first, and then replays the
// records after the saved end and cuts a torn tail; a view only reads.
int XFilePackage::Open(const QZWCHAR* pszPackagePath, int bReadOnly)
{
    int nResult = 0;
    XOsErrnoKeeper Errno;
    uint64_t uFileSize = 0;
    XManifest Manifest;
    const char* pszDamage = nullptr;

    if (!pszPackagePath || !pszPackagePath[0])
    {
        Errno.Leave(EINVAL);
        return 0;
    }
    try
    {
        XPackageOperation Operation(&m_Io, QZ_PACKAGE_FAULT_OPEN);
        m_strPath = pszPackagePath;
        if (!bReadOnly)
        {
            m_hLock = m_Io.Open(SuffixPath(".lock").c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE);
            if (m_hLock == XOS_INVALID_FILE)
                goto Exit0;
            if (!m_Io.TryLock(m_hLock))
                goto Exit0;
        }
        if (!OpenState(&Manifest, bReadOnly, &uFileSize, &pszDamage))
        {
            // Content that fails its own checks is set aside, and the
            // package starts again empty; any other failure (rights, I/O,
            // the lock) leaves everything as it is.
            if (!pszDamage || bReadOnly)
                goto Exit0;
            CloseFiles();
            if (!SetAside(pszDamage))
                goto Exit0;
            pszDamage = nullptr;
            if (!OpenState(&Manifest, 0, &uFileSize, &pszDamage))
                goto Exit0;
        }
        m_bDirty = 0;
        if (!bReadOnly)
        {
            if (!Recover(uFileSize))
                goto Exit0;
            // What follows the last complete record is a torn write: cut
            // it, so that nothing stale lies behind the records to come.
            if (uFileSize > m_uAppendEnd && !m_Io.Truncate(m_hData, m_uAppendEnd))
                goto Exit0;
            // A torn batch: the next one goes in its place.
            if (m_uJournalEnd && m_hJournal != XOS_INVALID_FILE)
                m_Io.Truncate(m_hJournal, m_uJournalEnd);
            RemoveLeftovers();
        }
        m_bOpen = 1;
        m_bReadOnly = bReadOnly;
        nResult = 1;
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
    }
Exit0:
    if (!nResult)
    {
        Errno.LeaveCurrent();
        XOsErrnoKeeper FailErrno;
        Close();
    }
    return nResult;
}

int XFilePackage::OpenPackage(const QZWCHAR* pszPackagePath)
{
    if (m_bOpen)
    {
        errno = m_bReadOnly ? EROFS : EBUSY;
        return 0;
    }
    return Open(pszPackagePath, 0);
}

int XFilePackage::OpenReadOnly(const QZWCHAR* pszPackagePath)
{
    return Open(pszPackagePath, 1);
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
    EncodeRecordHeader(&m_Scratch, m_uSalt, Header, pszName);
    Chunks[0].pvData = m_Scratch.data();
    Chunks[0].uSize = m_Scratch.size();
    Chunks[1].pvData = pvData;
    Chunks[1].uSize = uLength;
    if (!m_Io.WriteAt(m_hData, Chunks, 2, m_uAppendEnd))
    {
        XOsErrnoKeeper FailErrno;
        m_Io.Truncate(m_hData, m_uAppendEnd);
        return 0;
    }
    m_uAppendEnd += m_Scratch.size() + uLength;
    ++m_uNextSequence;
    return 1;
}

// ------------------------------------------------ files written in pieces
// The reserved record's header and name go at the end, and the data file
// grows to hold its whole content: a save while the stream is open covers
// the place, and the file is never shorter than a manifest says.
int XFilePackage::ReserveRecord(const QZWCHAR* pszName, size_t uNameLength, uint64_t uStamp, uint32_t uLength,
                                uint64_t* puRecordOffset, uint64_t* puSequence)
{
    XRecordHeader Header;
    XOsFileChunk Chunk;
    uint64_t uEnd = m_uAppendEnd + RecordSize(uNameLength, uLength);
    Header.uNameLength = (uint16_t)uNameLength;
    Header.uFlags = RECORD_FLAG_RESERVED;
    Header.uLength = uLength;
    Header.uCrc = 0;
    Header.uStamp = uStamp;
    Header.uOffset = m_uAppendEnd;
    Header.uSequence = m_uNextSequence;
    EncodeRecordHeader(&m_Scratch, m_uSalt, Header, pszName);
    Chunk.pvData = m_Scratch.data();
    Chunk.uSize = m_Scratch.size();
    if (!m_Io.WriteAt(m_hData, &Chunk, 1, m_uAppendEnd) || !m_Io.Truncate(m_hData, uEnd))
    {
        int nFailErrno = errno;
        m_Io.Truncate(m_hData, m_uAppendEnd);
        errno = nFailErrno;
        return 0;
    }
    *puRecordOffset = m_uAppendEnd;
    *puSequence = m_uNextSequence;
    m_uAppendEnd = uEnd;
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
// any other stays as dead space until a compaction.
void XFilePackage::ReleaseReserved(size_t uNameLength, uint32_t uLength, uint64_t uRecordOffset, uint64_t uSequence)
{
    int nSavedErrno = errno;
    if (m_bOpen && m_uAppendEnd == uRecordOffset + RecordSize(uNameLength, uLength) &&
        m_uNextSequence == uSequence + 1 && uRecordOffset >= m_uSavedEnd && m_Io.Truncate(m_hData, uRecordOffset))
    {
        m_uAppendEnd = uRecordOffset;
        m_uNextSequence = uSequence;
    }
    errno = nSavedErrno;
}

int XFilePackage::CheckReserved(uint64_t uOffset, uint64_t uBefore, const XWString& strKey, uint32_t uCrc,
                                XRecordHeader* pReserved, std::vector<unsigned char>* pChunk)
{
    unsigned char byHeader[RECORD_HEADER_SIZE];
    std::vector<unsigned char> NameBytes;
    XWString strName;
    size_t uRead = 0;
    if (uOffset > uBefore || uBefore - uOffset < RECORD_HEADER_SIZE)
        return 0;
    if (!m_Io.ReadAt(m_hData, byHeader, sizeof(byHeader), uOffset, &uRead))
        return -1;
    if (uRead != sizeof(byHeader) || !DecodeRecordHeader(byHeader, pReserved) ||
        pReserved->uFlags != RECORD_FLAG_RESERVED || pReserved->uOffset != uOffset ||
        uBefore - uOffset < RecordSize(pReserved->uNameLength, pReserved->uLength))
        return 0;
    NameBytes.resize(2 * (size_t)pReserved->uNameLength);
    if (!m_Io.ReadAt(m_hData, NameBytes.data(), NameBytes.size(), uOffset + RECORD_OFFSET_NAME, &uRead))
        return -1;
    if (uRead != NameBytes.size() ||
        !RecordHeaderCrcMatches(m_uSalt, byHeader, NameBytes.data(), pReserved->uNameLength))
        return 0;
    DecodeName(NameBytes.data(), pReserved->uNameLength, &strName);
    if (PackageNameKey(strName.data(), strName.size()) != strKey)
        return 0;
    // The content reached the disk only if it checks out: the commit
    // record may have, without it.
    uint32_t uDataCrc = 0;
    uint64_t uDataPos = uOffset + RecordContentOffset(pReserved->uNameLength);
    uint32_t uLeft = pReserved->uLength;
    if (uLeft)
        pChunk->resize(uLeft < COPY_CHUNK_SIZE ? uLeft : COPY_CHUNK_SIZE);
    while (uLeft)
    {
        size_t uPiece = uLeft < pChunk->size() ? uLeft : pChunk->size();
        if (!m_Io.ReadAt(m_hData, pChunk->data(), uPiece, uDataPos, &uRead))
            return -1;
        if (uRead != uPiece)
            return 0;
        uDataCrc = PackageCrc32(uDataCrc, pChunk->data(), uPiece);
        uDataPos += uPiece;
        uLeft -= (uint32_t)uPiece;
    }
    return uDataCrc == uCrc;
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

// Writes the manifest of the current slots to the temporary file and
// flushes it. pOffsets, when given, holds the record offsets of a compacted
// data file, by slot. On failure the temporary file is gone again.
int XFilePackage::WriteManifestTemp(uint64_t uGeneration, uint64_t uDataEnd, const std::vector<uint64_t>* pOffsets,
                                    uint32_t* puCrc)
{
    int nResult = 0;
    XWString strTemp = SuffixPath(".tmp");
    XOS_FILE hFile = XOS_INVALID_FILE;
    std::vector<unsigned char> Buffer;
    uint32_t uCount = 0;
    XManifest Header;
    XOsFileChunk Chunk;

    for (const XPackEntry& Entry : m_Slots)
        if (Entry.bStored)
            ++uCount;
    Header.uSalt = m_uSalt;
    Header.uGeneration = uGeneration;
    Header.uDataEnd = uDataEnd;
    Header.uNextSequence = m_uNextSequence;
    {
        XManifestWriter Writer(&Buffer, Header, uCount);
        for (size_t i = 0; i < m_Slots.size(); ++i)
            if (m_Slots[i].bStored)
                Writer.AddEntry(m_Slots[i], pOffsets ? (*pOffsets)[i] : m_Slots[i].uRecordOffset);
        *puCrc = Writer.Finish();
    }

    hFile = m_Io.Open(strTemp.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_TRUNCATE);
    if (hFile == XOS_INVALID_FILE)
        goto Exit0;
    Chunk.pvData = Buffer.data();
    Chunk.uSize = Buffer.size();
    if (!m_Io.WriteAt(hFile, &Chunk, 1, 0))
        goto Exit0;
    if (!m_Io.Sync(hFile))
        goto Exit0;
    if (!m_Io.Close(hFile))
    {
        hFile = XOS_INVALID_FILE;
        goto Exit0;
    }
    hFile = XOS_INVALID_FILE;
    nResult = 1;
Exit0:
    if (!nResult)
    {
        XOsErrnoKeeper FailErrno;
        if (hFile != XOS_INVALID_FILE)
            m_Io.Close(hFile);
        m_Io.Remove(strTemp.c_str());
    }
    return nResult;
}

// The temporary manifest, renamed over the package path. 1 once the rename
// is done.
int XFilePackage::WriteManifest(uint64_t uGeneration, uint64_t uDataEnd, const std::vector<uint64_t>* pOffsets,
                                uint32_t* puCrc)
{
    XWString strTemp = SuffixPath(".tmp");
    if (!WriteManifestTemp(uGeneration, uDataEnd, pOffsets, puCrc))
        return 0;
    if (!m_Io.Replace(strTemp.c_str(), m_strPath.c_str()))
    {
        XOsErrnoKeeper FailErrno;
        m_Io.Remove(strTemp.c_str());
        return 0;
    }
    return 1;
}

// Copies every stored file into the data file of the next generation and
// flushes it and its folder entry. On failure the new file is removed.
int XFilePackage::CopyLive(XPreparedSave* pPrepared)
{
    int nResult = 0;
    XWString strNewPath = DataPath(m_uGeneration + 1);
    XOS_FILE hNew = XOS_INVALID_FILE;
    std::vector<unsigned char> Header;
    std::vector<unsigned char> Chunk(COPY_CHUNK_SIZE);
    uint64_t uPos = 0;

    pPrepared->Offsets.assign(m_Slots.size(), 0);
    hNew = m_Io.Open(strNewPath.c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_TRUNCATE);
    if (hNew == XOS_INVALID_FILE)
        goto Exit0;
    for (size_t i = 0; i < m_Slots.size(); ++i)
    {
        const XPackEntry& Entry = m_Slots[i];
        if (!Entry.bStored)
            continue;
        XRecordHeader Record;
        XOsFileChunk HeaderChunk;
        uint64_t uFrom = Entry.uRecordOffset + RecordContentOffset(Entry.strName.size());
        uint32_t uLeft = Entry.uLength;
        // Copies carry sequence 0: the new manifest covers them all, and
        // replay starts after its end.
        Record.uNameLength = (uint16_t)Entry.strName.size();
        Record.uFlags = RECORD_FLAG_STORED;
        Record.uLength = Entry.uLength;
        Record.uCrc = Entry.uCrc;
        Record.uStamp = Entry.uStamp;
        Record.uOffset = uPos;
        Record.uSequence = 0;
        EncodeRecordHeader(&Header, m_uSalt, Record, Entry.strName.data());
        HeaderChunk.pvData = Header.data();
        HeaderChunk.uSize = Header.size();
        pPrepared->Offsets[i] = uPos;
        if (!m_Io.WriteAt(hNew, &HeaderChunk, 1, uPos))
            goto Exit0;
        uPos += Header.size();
        while (uLeft)
        {
            size_t uPiece = uLeft < Chunk.size() ? uLeft : Chunk.size();
            size_t uRead = 0;
            XOsFileChunk DataChunk;
            if (!m_Io.ReadAt(m_hData, Chunk.data(), uPiece, uFrom, &uRead))
                goto Exit0;
            if (uRead != uPiece)
            {
                errno = EIO;
                goto Exit0;
            }
            DataChunk.pvData = Chunk.data();
            DataChunk.uSize = uPiece;
            if (!m_Io.WriteAt(hNew, &DataChunk, 1, uPos))
                goto Exit0;
            uFrom += uPiece;
            uPos += uPiece;
            uLeft -= (uint32_t)uPiece;
        }
    }
    // The new file's folder entry must be on the disk before the manifest
    // that names it.
    if (!m_Io.Sync(hNew) || !m_Io.SyncFolderOf(m_strPath.c_str()))
        goto Exit0;
    pPrepared->hNew = hNew;
    pPrepared->uNewEnd = uPos;
    hNew = XOS_INVALID_FILE;
    nResult = 1;
Exit0:
    if (!nResult)
    {
        XOsErrnoKeeper FailErrno;
        if (hNew != XOS_INVALID_FILE)
            m_Io.Close(hNew);
        m_Io.Remove(strNewPath.c_str());
        pPrepared->Offsets.clear();
    }
    return nResult;
}

// What the next save writes. A compaction when more than half of the data
// file is dead, a new manifest when the journal would grow longer than the
// manifest, either only with room on the disk for what it writes and not
// soon after one failed; the journal otherwise.
XFilePackage::XSaveKind XFilePackage::ChooseSave()
{
    uint64_t uFree = 0;
    int bFreeKnown = 0;
    if (m_uAppendEnd < m_uRewriteRetryEnd)
        return SAVE_JOURNAL;
    bFreeKnown = m_Io.FreeSpaceOf(m_strPath.c_str(), &uFree);
    // A stream still fills its reserved place: compaction would move it.
    if (DeadBytes() > m_uLiveBytes && DeadBytes() >= COMPACT_MIN_DEAD_BYTES && !m_StreamWriter.HasOpenStreams() &&
        (!bFreeKnown || uFree >= m_uLiveBytes + m_uManifestBytes + SAVE_FREE_SPACE_MARGIN))
        return SAVE_COMPACT;
    // The journal as this save would leave it: when that is longer than
    // the manifest, writing the manifest costs no more (after a large fill,
    // the first save writes the manifest rather than a batch as large).
    uint64_t uJournal = (m_uJournalEnd ? m_uJournalEnd : JOURNAL_HEADER_SIZE) + BATCH_HEADER_SIZE + BATCH_TRAILER_SIZE;
    for (const XWString& strName : m_RemovedNames)
        uJournal += CHANGE_OFFSET_ENTRY + ManifestEntrySize(strName.size());
    for (int nSlot : m_ChangedSlots)
        if (m_Slots[(size_t)nSlot].bStored)
            uJournal += CHANGE_OFFSET_ENTRY + ManifestEntrySize(m_Slots[(size_t)nSlot].strName.size());
    if (uJournal > m_uManifestBytes && uJournal > JOURNAL_MIN_REWRITE_SIZE &&
        (!bFreeKnown || uFree >= m_uManifestBytes + SAVE_FREE_SPACE_MARGIN))
        return SAVE_REWRITE;
    return SAVE_JOURNAL;
}

// A failed rewrite or compaction is not tried again before the package has
// changed by a quarter of what it holds (at least REWRITE_RETRY_MIN_BYTES).
void XFilePackage::PostponeRewrite()
{
    uint64_t uWait = m_uLiveBytes / 4;
    if (uWait < REWRITE_RETRY_MIN_BYTES)
        uWait = REWRITE_RETRY_MIN_BYTES;
    m_uRewriteRetryEnd = m_uAppendEnd + uWait;
}

// The long part of a save: flushing the data file, and the new files of a
// rewrite or compaction. Only reads the state of the package.
void XFilePackage::PrepareSteps(XPreparedSave* pPrepared)
{
    XSaveKind eKind;
    pPrepared->bPending = 1;
    pPrepared->uSequence = m_uNextSequence;
    pPrepared->eKind = SAVE_JOURNAL;
    if (!m_Io.Sync(m_hData))
        return;
    pPrepared->bDataSynced = 1;
    eKind = ChooseSave();
    if (eKind == SAVE_COMPACT)
    {
        if (CopyLive(pPrepared) &&
            WriteManifestTemp(m_uGeneration + 1, pPrepared->uNewEnd, &pPrepared->Offsets, &pPrepared->uManifestCrc))
            pPrepared->eKind = SAVE_COMPACT;
        else
        {
            // Short of space, say: the journal still takes the changes.
            if (pPrepared->hNew != XOS_INVALID_FILE)
            {
                m_Io.Close(pPrepared->hNew);
                pPrepared->hNew = XOS_INVALID_FILE;
                m_Io.Remove(DataPath(m_uGeneration + 1).c_str());
            }
            PostponeRewrite();
        }
    }
    else if (eKind == SAVE_REWRITE)
    {
        if (WriteManifestTemp(m_uGeneration, m_uAppendEnd, nullptr, &pPrepared->uManifestCrc))
            pPrepared->eKind = SAVE_REWRITE;
        else
            PostponeRewrite();
    }
}

void XFilePackage::DiscardPrepared()
{
    XOsErrnoKeeper Errno;
    if (m_Prepared.hNew != XOS_INVALID_FILE)
    {
        m_Io.Close(m_Prepared.hNew);
        m_Io.Remove(DataPath(m_uGeneration + 1).c_str());
    }
    if (m_Prepared.eKind != SAVE_JOURNAL)
        m_Io.Remove(SuffixPath(".tmp").c_str());
    m_Prepared = XPreparedSave();
}

// The changes since the last save, as one batch at the end of the journal
// (a new journal when this manifest has none yet), flushed.
int XFilePackage::AppendJournal()
{
    std::vector<unsigned char> Buffer;
    uint64_t uAt = m_uJournalEnd;
    XOsFileChunk Chunk;

    if (!uAt)
    {
        XJournalHeader Header;
        Header.uSalt = m_uSalt;
        Header.uGeneration = m_uGeneration;
        Header.uBaseSequence = m_uManifestBase;
        Header.uManifestCrc = m_uManifestCrc;
        EncodeJournalHeader(&Buffer, Header);
    }
    {
        XBatchWriter Writer(&Buffer, m_uSalt, m_uSavedSequence, m_uNextSequence, m_uAppendEnd);
        for (const XWString& strName : m_RemovedNames)
            Writer.AddRemoved(strName);
        for (int nSlot : m_ChangedSlots)
            if (m_Slots[(size_t)nSlot].bStored)
                Writer.AddStored(m_Slots[(size_t)nSlot]);
        Writer.Finish();
    }
    if (m_hJournal == XOS_INVALID_FILE)
    {
        // Its folder entry needs no flush: without the journal, opening
        // replays the flushed records instead.
        m_hJournal = m_Io.Open(JournalPath().c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE);
        if (m_hJournal == XOS_INVALID_FILE)
            return 0;
    }
    if (!uAt && !m_Io.Truncate(m_hJournal, 0))
        return 0;
    Chunk.pvData = Buffer.data();
    Chunk.uSize = Buffer.size();
    if (!m_Io.WriteAt(m_hJournal, &Chunk, 1, uAt) || !m_Io.Sync(m_hJournal))
    {
        XOsErrnoKeeper FailErrno;
        m_Io.Truncate(m_hJournal, uAt);
        return 0;
    }
    m_uJournalEnd = uAt + Buffer.size();
    return 1;
}

// The short part of a save, under the caller's lock: the new manifest
// renamed into place (and the switch to a compacted data file), or the
// batch appended to the journal.
int XFilePackage::FinishSave(XPreparedSave* pPrepared, int bPrepared)
{
    XWString strTemp = SuffixPath(".tmp");
    if (pPrepared->eKind != SAVE_JOURNAL)
    {
        if (!m_Io.Replace(strTemp.c_str(), m_strPath.c_str()))
        {
            DiscardPrepared();
            PostponeRewrite();
        }
        else
        {
            // The new manifest is in place: from here on it is the one.
            if (pPrepared->eKind == SAVE_COMPACT)
            {
                m_PendingRemoval.push_back(DataPath(m_uGeneration));
                m_Io.Close(m_hData);
                m_hData = pPrepared->hNew;
                pPrepared->hNew = XOS_INVALID_FILE;
                ++m_uGeneration;
                m_uAppendEnd = pPrepared->uNewEnd;
                for (size_t i = 0; i < m_Slots.size(); ++i)
                    if (m_Slots[i].bStored)
                        m_Slots[i].uRecordOffset = pPrepared->Offsets[i];
                m_uLiveBytes = pPrepared->uNewEnd;
            }
            pPrepared->eKind = SAVE_JOURNAL;
            m_uSavedEnd = m_uAppendEnd;
            m_uManifestCrc = pPrepared->uManifestCrc;
            m_uManifestBase = m_uNextSequence;
            m_uSavedSequence = m_uNextSequence;
            m_uRewriteRetryEnd = 0;
            ClearChanges();
            // The old journal no longer matches; cut it so no open reads it.
            m_uJournalEnd = 0;
            if (m_hJournal != XOS_INVALID_FILE)
                m_Io.Truncate(m_hJournal, 0);
            // The old data file goes only once the rename is surely on the
            // disk.
            if (!m_Io.SyncFolderOf(m_strPath.c_str()))
            {
                m_bFolderUnsynced = 1;
                return 0;
            }
            m_bFolderUnsynced = 0;
            m_bDirty = 0;
            // Removing a large file takes a while: a prepared save leaves it
            // to the next PrepareSave, outside the caller's lock.
            if (!bPrepared)
                RemovePendingFiles();
            return 1;
        }
    }
    if (!pPrepared->bDataSynced && !m_Io.Sync(m_hData))
        return 0;
    if (m_bFolderUnsynced)
    {
        if (!m_Io.SyncFolderOf(m_strPath.c_str()))
            return 0;
        m_bFolderUnsynced = 0;
    }
    if (!AppendJournal())
        return 0;
    // The batch holds the data end: a place before it is no longer cut off.
    m_uSavedEnd = m_uAppendEnd;
    m_uSavedSequence = m_uNextSequence;
    ClearChanges();
    m_bDirty = 0;
    if (!bPrepared)
        RemovePendingFiles();
    return 1;
}

// Data files of past generations, once the manifest that replaced them is
// surely on the disk.
void XFilePackage::RemovePendingFiles()
{
    if (m_bFolderUnsynced)
        return;
    for (const XWString& strPath : m_PendingRemoval)
        m_Io.Remove(strPath.c_str());
    m_PendingRemoval.clear();
}

int XFilePackage::PrepareSave()
{
    XOsErrnoKeeper Errno;
    if (!m_bOpen || m_bReadOnly)
    {
        Errno.Leave(m_bOpen ? EROFS : EBADF);
        return 0;
    }
    RemovePendingFiles();
    if (!m_bDirty)
        return 1;
    try
    {
        DiscardPrepared();
        XPackageOperation Operation(&m_Io, QZ_PACKAGE_FAULT_SAVE);
        m_Prepared.nFault = Operation.Fault();
        PrepareSteps(&m_Prepared);
    }
    catch (const std::bad_alloc&)
    {
        DiscardPrepared();
        Errno.Leave(ENOMEM);
        return 0;
    }
    return 1;
}

int XFilePackage::SavePackage()
{
    int nResult = 0;
    XOsErrnoKeeper Errno;
    if (!m_bOpen || m_bReadOnly)
    {
        Errno.Leave(m_bOpen ? EROFS : EBADF);
        return 0;
    }
    if (!m_bDirty)
    {
        DiscardPrepared();
        return 1;
    }
    try
    {
        if (m_Prepared.bPending && m_Prepared.uSequence == m_uNextSequence)
        {
            XPackageOperation Operation(&m_Io, QZ_PACKAGE_FAULT_SAVE, m_Prepared.nFault);
            nResult = FinishSave(&m_Prepared, 1);
        }
        else
        {
            DiscardPrepared();
            XPackageOperation Operation(&m_Io, QZ_PACKAGE_FAULT_SAVE);
            PrepareSteps(&m_Prepared);
            nResult = FinishSave(&m_Prepared, 0);
        }
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
    }
    {
        XOsErrnoKeeper FailErrno;
        DiscardPrepared();
    }
    if (!nResult)
        Errno.LeaveCurrent();
    return nResult;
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
