// The cache package: an append-only data file of records and a manifest that
// SavePackage replaces atomically. docs/package-format.md describes the
// files on disk; PackageFormat.h holds their bytes, PackageIo.h the file
// primitives (and the fault hook beneath them). Its code stands in five
// files: FilePackage.cpp (the slots, reads, writes and streams),
// FilePackageOpen.cpp, FilePackageRecovery.cpp, FilePackageSave.cpp and
// FilePackageCompact.cpp (compaction in place, on a disk short of room).
#ifndef QZ_FILE_PACKAGE_H
#define QZ_FILE_PACKAGE_H

#include <atomic>
#include <optional>
#include <unordered_map>
#include <vector>

#include "IQZPackageSave.h"
#include "PackageFormat.h"
#include "PackageIo.h"
#include "PackageStream.h"
#include "QZPlatform.h"

class XFilePackage final : public IFilePackage, public IQZPackageSave
{
public:
    XFilePackage();

    HRESULT QZ_STDCALL QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG QZ_STDCALL AddRef() override;
    ULONG QZ_STDCALL Release() override;

    int QZ_STDCALL SavePackage() override;
    int QZ_STDCALL OpenPackage(const QZWCHAR* pszPackagePath) override;
    int QZ_STDCALL FindFile(const QZWCHAR* pszFileName) override;
    int QZ_STDCALL GetFileLength(unsigned int* puLength, int nPackageIndex) override;
    unsigned int QZ_STDCALL ReadFileData(void* pvBuffer, unsigned int uSize, int nPackageIndex,
                                         unsigned int uOffset) override;
    uint64_t QZ_STDCALL GetFileStamp(int nPackageIndex) override;
    int QZ_STDCALL WriteFileData(const QZWCHAR* pszFileName, uint64_t uStamp, const void* pvData,
                                 unsigned int uLength) override;
    int QZ_STDCALL RemoveFile(const QZWCHAR* pszFileName) override;
    int QZ_STDCALL EnumFiles(XTraverseCallback pfnCallback, void* pvContext, int nReserved) override;

    // IQZPackageSave: the long part of the next save, beside the reads.
    int QZ_STDCALL PrepareSave() override;

    // The last saved state, without the lock and without touching any file.
    int OpenReadOnly(const QZWCHAR* pszPackagePath);

private:
    friend class XPackageStreamWriter;

    ~XFilePackage();
    XFilePackage(const XFilePackage&);
    XFilePackage& operator=(const XFilePackage&);

    // One slot per file stored in this session; a slot is the package index
    // and is never reused, so a stale index cannot reach another file.
    struct XPackEntry : XManifestEntry
    {
        int bStored;   // 0 once removed
        int bChanged;  // stored or replaced since the last save
    };

    // What the next save writes: the changes appended to the journal, or a
    // new manifest (over the same data file, or over a compacted copy).
    enum XSaveKind
    {
        SAVE_JOURNAL,
        SAVE_REWRITE,
        SAVE_COMPACT,
        SAVE_COMPACT_IN_PLACE,  // stored files moved into dead space, the tail cut
    };

    // Bytes [uStart, uEnd) of the data file.
    struct XSpan
    {
        uint64_t uStart;
        uint64_t uEnd;
    };

    // The part of a save done ahead of it; valid while no change came
    // between (the sequence is the same).
    struct XPreparedSave
    {
        int bPending = 0;
        uint64_t uSequence = 0;
        int nFault = 0;        // of the fault hook, taken once for the whole save
        int bDataSynced = 0;
        XSaveKind eKind = SAVE_JOURNAL;  // a rewrite or compaction: its manifest is written
        uint32_t uManifestCrc = 0;
        XOS_FILE hNew = XOS_INVALID_FILE;  // a compaction's new data file
        uint64_t uNewEnd = 0;
        std::vector<uint64_t> Offsets;     // of the copies, by slot
        std::vector<int> Moves;            // slots whose files move in place
        uint64_t uManifestEnd = 0;         // the data end that its manifest names
        int bViewsLocked = 0;              // views kept out while files move in place
        int bCompactNext = 0;              // a manifest written so that the next save compacts in place
    };

    // Pieces in which content is read back or copied.
    static constexpr size_t COPY_CHUNK_SIZE = 1u << 20;

    // FilePackage.cpp: the paths, the slots, the records appended.
    XWString SuffixPath(const char* pszSuffix) const;
    XWString JournalPath() const;
    XWString DataPath(uint64_t uGeneration) const;
    const XPackEntry* GetEntry(int nPackageIndex) const;
    uint64_t DeadBytes() const;
    void HoldForManifest(const XPackEntry& Entry);
    void PutEntry(const XWString& strName, XWString&& strKey, uint64_t uStamp, uint32_t uLength, uint32_t uCrc,
                  uint64_t uRecordOffset);
    void DropEntry(const XWString& strKey);
    void ClearChanges();
    int WriteAtEnd(const XOsFileChunk* pChunks, int nChunkCount, int* pbRoomMade);
    void SavedEnd(uint64_t* puEnd, uint64_t* puSequence) const;
    int AppendRecord(const QZWCHAR* pszName, size_t uNameLength, uint16_t uFlags, uint64_t uStamp,
                     const void* pvData, uint32_t uLength, uint32_t uCrc);
    // Records of files written in pieces (PackageStream.h): the reserved
    // place of a file of uLength bytes at the end, its content, the commit
    // record that stores it, and the place given back.
    int ReserveRecord(const QZWCHAR* pszName, size_t uNameLength, uint64_t uStamp, uint32_t uLength,
                      uint64_t* puRecordOffset, uint64_t* puSequence);
    int WriteReserved(uint64_t uOffset, const void* pvData, size_t uSize);
    int CommitReserved(const XWString& strName, uint64_t uStamp, uint32_t uLength, uint32_t uCrc,
                       uint64_t uRecordOffset);
    void ReleaseReserved(size_t uNameLength, uint32_t uLength, uint64_t uRecordOffset, uint64_t uSequence);
    // Folds uSize bytes of the data file from uOffset into *puCrc.
    int ReadBackCrc(uint64_t uOffset, uint32_t uSize, uint32_t* puCrc);
    // Drops a prepared compaction: a stream takes up its place again.
    void DiscardCompaction();
    void CloseFiles();
    void Close();

    // FilePackageOpen.cpp: the saved state, read.
    int Open(const QZWCHAR* pszPackagePath, int bReadOnly);
    int OpenState(XManifest* pManifest, int bReadOnly, uint64_t* puFileSize, const char** ppszDamage);
    int OpenData(XManifest* pManifest, int bReadOnly, const char** ppszDamage);
    int LoadManifest(XManifest* pManifest, int* pbExists);
    int CreateEmpty(XManifest* pManifest);
    void Adopt(XManifest* pManifest);
    int LoadJournal(uint64_t uFileSize, int bReadOnly, int* pbStale, const char** ppszDamage);

    // FilePackageRecovery.cpp: what a crash or damage left.
    // What a record read back must be, beyond its own checks (it decodes,
    // says it lies where it was read, and its header's CRC covers its
    // name): it ends by uEnd, and has the sequence, flags and name (as
    // PackageNameKey gives it) that are set. Its content must match
    // uContentCrc when set, else the CRC of its header, which a reserved
    // place lacks: its content is then not read.
    struct XRecordExpected
    {
        uint64_t uEnd = 0;
        std::optional<uint64_t> uSequence;
        std::optional<uint16_t> uFlags;
        const XWString* pstrKey = nullptr;
        std::optional<uint32_t> uContentCrc;
    };
    // Reads the record at uOffset back and checks it: 1 when it checks out
    // (its header in *pHeader, its name in *pstrName, the last piece of its
    // content in *pBuffer), 0 when it does not, -1 when it cannot be read.
    int ReadVerifiedRecord(uint64_t uOffset, const XRecordExpected& Expected, XRecordHeader* pHeader,
                           XWString* pstrName, std::vector<unsigned char>* pBuffer);
    int Recover(uint64_t uFileSize);
    // With no manifest: *ppszDamage names the damage when a data file or
    // journal that is not empty lies beside the package path, else null.
    int FindOrphanData(const char** ppszDamage);
    void RemoveLeftovers();
    int SetAside(const char* pszDamage);

    // FilePackageSave.cpp: the save, in its two parts, and compaction.
    int WriteManifestTemp(uint64_t uGeneration, uint64_t uDataEnd, uint64_t uNextSequence,
                          const std::vector<uint64_t>* pOffsets, uint32_t* puCrc);
    int WriteManifest(uint64_t uGeneration, uint64_t uDataEnd, uint64_t uNextSequence,
                      const std::vector<uint64_t>* pOffsets, uint32_t* puCrc);
    int CopyRecord(const XPackEntry& Entry, XOS_FILE hTo, uint64_t uTo, std::vector<unsigned char>* pHeader,
                   std::vector<unsigned char>* pChunk);
    int CopyLive(XPreparedSave* pPrepared);
    int CompactionDue() const;
    XSaveKind ChooseSave();
    void PrepareSteps(XPreparedSave* pPrepared);
    int FinishSave(XPreparedSave* pPrepared, int bPrepared);
    void DiscardPrepared();
    void PostponeRewrite();
    void PrepareRewrite(XPreparedSave* pPrepared);
    void PrepareInPlace(XPreparedSave* pPrepared);
    int AppendJournal();
    void RemovePendingFiles();

    // FilePackageCompact.cpp: compaction in place. The dead space that a
    // copy may take, where each stored file goes, and the copies written.
    void FreeSpans(std::vector<XSpan>* pSpans) const;
    int PlanInPlace(XPreparedSave* pPrepared);
    uint64_t PlannedEnd(const XPreparedSave& Prepared) const;
    int MoveInPlace(XPreparedSave* pPrepared);
    void SwitchInPlace(XPreparedSave* pPrepared);
    void CutMovedTail(XPreparedSave* pPrepared);
    // A view's data file kept from files moving in place, and the writer's
    // hold while they move.
    int LockForView();
    int LockForMoves();
    void UnlockMoves();

    std::atomic<ULONG> m_lRefCount;
    XPackageIo m_Io;
    int m_bOpen;
    int m_bReadOnly;
    int m_bDirty;  // a change since the last save (or recovered at open)
    XWString m_strPath;
    XOS_FILE m_hLock;
    XOS_FILE m_hData;
    uint64_t m_uSalt;
    uint64_t m_uGeneration;
    uint64_t m_uAppendEnd;    // where the next record goes
    uint64_t m_uNextSequence;
    uint64_t m_uLiveBytes;    // bytes of the records that stored files use
    uint64_t m_uSavedEnd;     // data end of the last save (manifest or journal)
    XPackageStreamWriter m_StreamWriter;
    std::vector<XPackEntry> m_Slots;
    std::unordered_map<XWString, int> m_NameMap;  // name with '\' as '/' -> slot
    std::vector<XWString> m_PendingRemoval;       // data files of past generations
    std::vector<unsigned char> m_Scratch;

    // The manifest on disk and its journal.
    XOS_FILE m_hJournal;
    uint32_t m_uManifestCrc;
    uint64_t m_uManifestBase;    // the manifest's next sequence
    uint64_t m_uJournalEnd;      // 0: no journal of this manifest yet
    uint64_t m_uSavedSequence;   // next sequence as of the last save
    uint64_t m_uManifestBytes;   // what a manifest of the current state takes
    int m_bFolderUnsynced;       // a rename whose folder flush failed
    // The data end of the manifest on disk, and the records it names that
    // the state no longer does (replaced or removed since): a compaction in
    // place writes only below that end and outside them, so the manifest
    // alone, without its journal, still reads whole.
    uint64_t m_uManifestEnd;
    std::vector<XSpan> m_ManifestHeld;
    // A compaction in place whose tail could not be cut: the next save
    // writes a manifest, so that no record lies unreplayable behind its end.
    int m_bRewriteDue;
    // The last save wrote a manifest so that this one compacts in place.
    int m_bCompactPending;
    // No rewrite or compaction is tried again, after one failed, before the
    // data file reaches this end.
    uint64_t m_uRewriteRetryEnd;
    // Changes since the last save: slots stored or replaced, names removed.
    std::vector<int> m_ChangedSlots;
    std::vector<XWString> m_RemovedNames;
    XPreparedSave m_Prepared;
};

#endif
