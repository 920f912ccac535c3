// Opening the cache package: the manifest, the data file it names and the
// journal that extends it, for the writer (under the package's lock, which
// then recovers what followed the last save, FilePackageRecovery.cpp) and
// for a tool's read-only view.
#include "FilePackage.h"

#include <errno.h>

#include <new>
#include <random>

#include "QZPackageExt.h"
#include "XOsErrno.h"
#include "XOsFile.h"

namespace
{

// A tool's view retries when a save of the writer replaced the data file
// between reading the manifest and opening the data file.
const int READ_ONLY_OPEN_ATTEMPTS = 8;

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
    m_uManifestEnd = pManifest->uDataEnd;
    m_ManifestHeld.clear();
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
    if (!WriteManifest(1, 0, 1, nullptr, &pManifest->uCrc))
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
            // Data beside no manifest (or an empty one) is a package whose
            // manifest was lost, not a new one.
            const char* pszOrphan = nullptr;
            if (!FindOrphanData(&pszOrphan))
                return 0;
            if (pszOrphan)
            {
                *ppszDamage = pszOrphan;
                errno = EBADMSG;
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
    // A view runs beside the writer, which flushes the data file before it
    // appends a batch: the data file's size read after the journal covers
    // every batch read.
    if (bReadOnly && !m_Io.GetSize(m_hData, &uFileSize))
        return 0;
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
        if (bReadOnly)
        {
            // Files move in place only while no view holds its data file:
            // the manifest read before the lock may be one they left.
            XManifest Now;
            int bExists = 0;
            if (!LockForView() || !LoadManifest(&Now, &bExists))
                return 0;
            if (!bExists || Now.uCrc != pManifest->uCrc || Now.uGeneration != pManifest->uGeneration)
            {
                if (nAttempt + 1 >= READ_ONLY_OPEN_ATTEMPTS)
                {
                    errno = EBUSY;
                    return 0;
                }
                CloseFiles();
                continue;
            }
        }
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
