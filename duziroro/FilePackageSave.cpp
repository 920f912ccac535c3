// Saving the cache package: the changes since the last save as a batch of
// the journal, or, now and then, a new manifest over the same data file
// (a rewrite) or over a compacted copy of it (a compaction); the long part
// of either ahead of the save, beside the reads (PrepareSave).
#include "FilePackage.h"

#include <errno.h>

#include <new>

#include "QZPackageExt.h"
#include "XOsErrno.h"
#include "XOsFile.h"

namespace
{

// Below this much dead space a compaction would not pay for its flushes.
const uint64_t COMPACT_MIN_DEAD_BYTES = 1u << 20;
// A journal longer than the manifest (and than this) makes the next save
// write the manifest anew, so that an open reads at most about twice the
// manifest.
const uint64_t JOURNAL_MIN_REWRITE_SIZE = 64u << 10;
// Room a rewrite or compaction leaves on the disk beyond what it writes.
const uint64_t SAVE_FREE_SPACE_MARGIN = 4u << 20;
// After a failed rewrite or compaction, the next one waits for this much
// change (bytes appended), at least.
const uint64_t REWRITE_RETRY_MIN_BYTES = 4u << 20;

}  // namespace

// Writes the manifest of the current slots to the temporary file and
// flushes it. pOffsets, when given, holds the record offsets of a compacted
// data file, by slot. On failure the temporary file is gone again.
int XFilePackage::WriteManifestTemp(uint64_t uGeneration, uint64_t uDataEnd, uint64_t uNextSequence,
                                    const std::vector<uint64_t>* pOffsets, uint32_t* puCrc)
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
    Header.uNextSequence = uNextSequence;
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
int XFilePackage::WriteManifest(uint64_t uGeneration, uint64_t uDataEnd, uint64_t uNextSequence,
                                const std::vector<uint64_t>* pOffsets, uint32_t* puCrc)
{
    XWString strTemp = SuffixPath(".tmp");
    if (!WriteManifestTemp(uGeneration, uDataEnd, uNextSequence, pOffsets, puCrc))
        return 0;
    if (!m_Io.Replace(strTemp.c_str(), m_strPath.c_str()))
    {
        XOsErrnoKeeper FailErrno;
        m_Io.Remove(strTemp.c_str());
        return 0;
    }
    return 1;
}

// Writes the stored file of Entry as a plain record at uTo of hTo, its
// content read from where it lies now. Copies carry sequence 0: the
// manifest that names them covers them all, and replay starts after its
// end.
int XFilePackage::CopyRecord(const XPackEntry& Entry, XOS_FILE hTo, uint64_t uTo, std::vector<unsigned char>* pHeader,
                             std::vector<unsigned char>* pChunk)
{
    XRecordHeader Record;
    XOsFileChunk HeaderChunk;
    uint64_t uFrom = Entry.uRecordOffset + RecordContentOffset(Entry.strName.size());
    uint32_t uLeft = Entry.uLength;
    Record.uNameLength = (uint16_t)Entry.strName.size();
    Record.uFlags = RECORD_FLAG_STORED;
    Record.uLength = Entry.uLength;
    Record.uCrc = Entry.uCrc;
    Record.uStamp = Entry.uStamp;
    Record.uOffset = uTo;
    Record.uSequence = 0;
    EncodeRecordHeader(pHeader, m_uSalt, Record, Entry.strName.data());
    HeaderChunk.pvData = pHeader->data();
    HeaderChunk.uSize = pHeader->size();
    if (!m_Io.WriteAt(hTo, &HeaderChunk, 1, uTo))
        return 0;
    uTo += pHeader->size();
    while (uLeft)
    {
        size_t uPiece = uLeft < pChunk->size() ? uLeft : pChunk->size();
        size_t uRead = 0;
        XOsFileChunk DataChunk;
        if (!m_Io.ReadAt(m_hData, pChunk->data(), uPiece, uFrom, &uRead))
            return 0;
        if (uRead != uPiece)
        {
            errno = EIO;
            return 0;
        }
        DataChunk.pvData = pChunk->data();
        DataChunk.uSize = uPiece;
        if (!m_Io.WriteAt(hTo, &DataChunk, 1, uTo))
            return 0;
        uFrom += uPiece;
        uTo += uPiece;
        uLeft -= (uint32_t)uPiece;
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
        pPrepared->Offsets[i] = uPos;
        if (!CopyRecord(Entry, hNew, uPos, &Header, &Chunk))
            goto Exit0;
        uPos += RecordSize(Entry.strName.size(), Entry.uLength);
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
// file is dead: into a new data file where the disk has room for a copy of
// every stored file, in place where it has not. A new manifest when the
// journal would grow longer than the manifest. Either only with room on the
// disk for what it writes and not soon after one failed; the journal
// otherwise.
XFilePackage::XSaveKind XFilePackage::ChooseSave()
{
    uint64_t uFree = 0;
    int bFreeKnown = 0;
    if (m_uAppendEnd < m_uRewriteRetryEnd)
        return SAVE_JOURNAL;
    bFreeKnown = m_Io.FreeSpaceOf(m_strPath.c_str(), &uFree);
    int bCompactDue = CompactionDue();
    if (bCompactDue && (!bFreeKnown || uFree >= m_uLiveBytes + m_uManifestBytes + SAVE_FREE_SPACE_MARGIN))
        return SAVE_COMPACT;
    // In place it needs only the room of its manifest; and the manifest on
    // disk must surely be the last one written, since it writes over what
    // that one no longer names.
    if (bCompactDue && uFree >= m_uManifestBytes && !m_bFolderUnsynced)
        return SAVE_COMPACT_IN_PLACE;
    // The journal as this save would leave it: when that is longer than
    // the manifest, writing the manifest costs no more (after a large fill,
    // the first save writes the manifest rather than a batch as large).
    uint64_t uJournal = (m_uJournalEnd ? m_uJournalEnd : JOURNAL_HEADER_SIZE) + BATCH_HEADER_SIZE + BATCH_TRAILER_SIZE;
    for (const XWString& strName : m_RemovedNames)
        uJournal += CHANGE_OFFSET_ENTRY + ManifestEntrySize(strName.size());
    for (int nSlot : m_ChangedSlots)
        if (m_Slots[(size_t)nSlot].bStored)
            uJournal += CHANGE_OFFSET_ENTRY + ManifestEntrySize(m_Slots[(size_t)nSlot].strName.size());
    if ((m_bRewriteDue || (uJournal > m_uManifestBytes && uJournal > JOURNAL_MIN_REWRITE_SIZE)) &&
        (!bFreeKnown || uFree >= m_uManifestBytes + SAVE_FREE_SPACE_MARGIN))
        return SAVE_REWRITE;
    return SAVE_JOURNAL;
}

// More than half of the data file dead, and at least COMPACT_MIN_DEAD_BYTES.
// A stream still fills its reserved place: compaction would move it. An
// unfinished one's place is not dead, but a compaction drops it.
int XFilePackage::CompactionDue() const
{
    uint64_t uDead = DeadBytes() - m_StreamWriter.UnfinishedBytes();
    return uDead > m_uLiveBytes && uDead >= COMPACT_MIN_DEAD_BYTES && !m_StreamWriter.HasActiveStreams();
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

// A new manifest over the same data file, of the state as it is.
void XFilePackage::PrepareRewrite(XPreparedSave* pPrepared)
{
    uint64_t uSavedEnd = 0;
    uint64_t uSavedSequence = 0;
    SavedEnd(&uSavedEnd, &uSavedSequence);
    if (WriteManifestTemp(m_uGeneration, uSavedEnd, uSavedSequence, nullptr, &pPrepared->uManifestCrc))
    {
        pPrepared->eKind = SAVE_REWRITE;
        pPrepared->uManifestEnd = uSavedEnd;
    }
    else
        PostponeRewrite();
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
        // No stream is open and the unfinished ones are dropped: the next
        // record after the copies is the next one written.
        if (CopyLive(pPrepared) && WriteManifestTemp(m_uGeneration + 1, pPrepared->uNewEnd, m_uNextSequence,
                                                     &pPrepared->Offsets, &pPrepared->uManifestCrc))
        {
            pPrepared->eKind = SAVE_COMPACT;
            pPrepared->uManifestEnd = pPrepared->uNewEnd;
        }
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
    else if (eKind == SAVE_COMPACT_IN_PLACE)
        PrepareInPlace(pPrepared);
    else if (eKind == SAVE_REWRITE)
        PrepareRewrite(pPrepared);
}

void XFilePackage::DiscardPrepared()
{
    XOsErrnoKeeper Errno;
    if (m_Prepared.bViewsLocked)
        UnlockMoves();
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
    uint64_t uSavedEnd = 0;
    uint64_t uSavedSequence = 0;

    SavedEnd(&uSavedEnd, &uSavedSequence);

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
        XBatchWriter Writer(&Buffer, m_uSalt, m_uSavedSequence, uSavedSequence, uSavedEnd);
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
            XSaveKind eKind = pPrepared->eKind;
            if (eKind == SAVE_COMPACT)
            {
                m_StreamWriter.DropParked();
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
            else if (eKind == SAVE_COMPACT_IN_PLACE)
                SwitchInPlace(pPrepared);
            pPrepared->eKind = SAVE_JOURNAL;
            SavedEnd(&m_uSavedEnd, &m_uSavedSequence);
            m_uManifestEnd = pPrepared->uManifestEnd;
            m_ManifestHeld.clear();
            m_uManifestCrc = pPrepared->uManifestCrc;
            m_uManifestBase = m_uSavedSequence;
            m_uRewriteRetryEnd = 0;
            ClearChanges();
            // The old journal no longer matches; cut it so no open reads it.
            m_uJournalEnd = 0;
            if (m_hJournal != XOS_INVALID_FILE)
                m_Io.Truncate(m_hJournal, 0);
            // The old data file goes, and a tail moved in place is cut, only
            // once the rename is surely on the disk.
            if (!m_Io.SyncFolderOf(m_strPath.c_str()))
            {
                m_bFolderUnsynced = 1;
                m_bRewriteDue = eKind == SAVE_COMPACT_IN_PLACE;
                return 0;
            }
            m_bFolderUnsynced = 0;
            m_bRewriteDue = 0;
            m_bDirty = 0;
            if (eKind == SAVE_COMPACT_IN_PLACE)
                CutMovedTail(pPrepared);
            // Moved in place but not yet below half dead, or a manifest
            // written to free the space its last one named: the next save
            // goes on, changes or not.
            m_bCompactPending = pPrepared->bCompactNext || (eKind == SAVE_COMPACT_IN_PLACE && CompactionDue());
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
    // Only a compaction was due, and it did not run: no batch to add.
    m_bCompactPending = 0;
    if (!m_bDirty)
        return 1;
    if (!AppendJournal())
        return 0;
    // The batch holds the data end: a place before it is no longer cut off.
    SavedEnd(&m_uSavedEnd, &m_uSavedSequence);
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
    if (!m_bDirty && !m_bCompactPending)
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
    if (!m_bDirty && !m_bCompactPending)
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
