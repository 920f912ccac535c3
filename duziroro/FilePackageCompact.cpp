// Compaction in place, for a disk without room for a copy of the stored
// files: the files nearest the end of the data file move into dead space
// below the manifest's data end, a new manifest names them there, and the
// data file is cut after the last file that stayed. Nothing that the
// manifest on disk or the state names is written over, so a crash at any
// moment leaves the old manifest's state or the new one. Views hold their
// data file's "moves" lock shared; the writer moves files only while it
// holds it alone, so no view reads a place being written. A second lock,
// the door, which views pass shared on their way in, lets a writer that
// waits for the views inside keep new ones out meanwhile.
#include "FilePackage.h"

#include <errno.h>
#include <stdint.h>

#include <algorithm>

#include "XOs.h"
#include "XOsErrno.h"
#include "XOsFile.h"

namespace
{

// A cut alone that gains less is not worth a manifest.
const uint64_t COMPACT_MIN_CUT_BYTES = 1u << 20;

const unsigned int LOCK_DOOR = 0;
const unsigned int LOCK_MOVES = 1;
const unsigned int LOCK_WAIT_STEP_MS = 5;
// How long a view waits for files moving in place, and a writer for the
// views already in, in steps.
const int VIEW_LOCK_WAIT_STEPS = 12000;
const int WRITER_LOCK_WAIT_STEPS = 200;

// Takes a lock, waiting for it at most nSteps steps.
int WaitForSlot(XPackageIo* pIo, XOS_FILE hFile, unsigned int uSlot, int bShared, int nSteps)
{
    for (int nStep = 0;; ++nStep)
    {
        if (pIo->TryLockSlot(hFile, uSlot, bShared))
            return 1;
        if (errno != EBUSY || nStep + 1 >= nSteps)
            return 0;
        XOsSleep(LOCK_WAIT_STEP_MS);
    }
}

// The room left in each hole, for "the lowest hole among the first n with
// room for s bytes" in logarithmic time.
class XHoleTree
{
public:
    explicit XHoleTree(const std::vector<uint64_t>& Room) : m_uLeaves(1)
    {
        while (m_uLeaves < Room.size())
            m_uLeaves *= 2;
        m_Max.assign(2 * m_uLeaves, 0);
        for (size_t i = 0; i < Room.size(); ++i)
            m_Max[m_uLeaves + i] = Room[i];
        for (size_t i = m_uLeaves - 1; i > 0; --i)
            m_Max[i] = std::max(m_Max[2 * i], m_Max[2 * i + 1]);
    }

    // The lowest hole below uLimit with room for uSize; SIZE_MAX for none.
    size_t Find(size_t uLimit, uint64_t uSize) const { return Find(1, 0, m_uLeaves, uLimit, uSize); }

    void Set(size_t uHole, uint64_t uRoom)
    {
        size_t i = m_uLeaves + uHole;
        m_Max[i] = uRoom;
        for (i /= 2; i > 0; i /= 2)
            m_Max[i] = std::max(m_Max[2 * i], m_Max[2 * i + 1]);
    }

private:
    size_t Find(size_t uNode, size_t uFrom, size_t uTo, size_t uLimit, uint64_t uSize) const
    {
        if (uFrom >= uLimit || m_Max[uNode] < uSize)
            return SIZE_MAX;
        if (uTo - uFrom == 1)
            return uFrom;
        size_t uMid = (uFrom + uTo) / 2;
        size_t uFound = Find(2 * uNode, uFrom, uMid, uLimit, uSize);
        return uFound != SIZE_MAX ? uFound : Find(2 * uNode + 1, uMid, uTo, uLimit, uSize);
    }

    size_t m_uLeaves;
    std::vector<uint64_t> m_Max;
};

}  // namespace

// The dead space below the manifest's data end: outside every stored file,
// every record that the manifest on disk still names, and every stream's
// place. Sorted, none touching the next.
void XFilePackage::FreeSpans(std::vector<XSpan>* pSpans) const
{
    std::vector<XSpan> Held(m_ManifestHeld);
    std::vector<std::pair<uint64_t, uint64_t>> Places;
    uint64_t uFrom = 0;
    for (const XPackEntry& Entry : m_Slots)
        if (Entry.bStored)
            Held.push_back({Entry.uRecordOffset, Entry.uRecordOffset + RecordSize(Entry.strName.size(), Entry.uLength)});
    m_StreamWriter.Places(&Places);
    for (const auto& Place : Places)
        Held.push_back({Place.first, Place.second});
    std::sort(Held.begin(), Held.end(), [](const XSpan& A, const XSpan& B) { return A.uStart < B.uStart; });
    pSpans->clear();
    for (const XSpan& Span : Held)
    {
        if (uFrom >= m_uManifestEnd)
            break;
        if (Span.uStart > uFrom)
            pSpans->push_back({uFrom, std::min(Span.uStart, m_uManifestEnd)});
        uFrom = std::max(uFrom, Span.uEnd);
    }
    if (uFrom < m_uManifestEnd)
        pSpans->push_back({uFrom, m_uManifestEnd});
}

// Where each stored file goes: from the end of the data file down, each
// into the lowest hole below it with room for it; a file with no such hole
// stays. 1 when at least one moves or the data file gets much shorter.
int XFilePackage::PlanInPlace(XPreparedSave* pPrepared)
{
    std::vector<XSpan> Holes;
    std::vector<uint64_t> Room;
    std::vector<int> Order;
    FreeSpans(&Holes);
    for (const XSpan& Hole : Holes)
        Room.push_back(Hole.uEnd - Hole.uStart);
    XHoleTree Tree(Room);
    for (size_t i = 0; i < m_Slots.size(); ++i)
        if (m_Slots[i].bStored)
            Order.push_back((int)i);
    std::sort(Order.begin(), Order.end(),
              [this](int A, int B) { return m_Slots[(size_t)A].uRecordOffset > m_Slots[(size_t)B].uRecordOffset; });
    pPrepared->Offsets.assign(m_Slots.size(), 0);
    pPrepared->Moves.clear();
    for (int nSlot : Order)
    {
        const XPackEntry& Entry = m_Slots[(size_t)nSlot];
        uint64_t uSize = RecordSize(Entry.strName.size(), Entry.uLength);
        // No hole holds a stored file: those that start before it end
        // before it.
        size_t uBelow = (size_t)(std::lower_bound(Holes.begin(), Holes.end(), Entry.uRecordOffset,
                                                  [](const XSpan& Hole, uint64_t uAt) { return Hole.uStart < uAt; }) -
                                 Holes.begin());
        size_t uHole = Tree.Find(uBelow, uSize);
        pPrepared->Offsets[(size_t)nSlot] = Entry.uRecordOffset;
        if (uHole == SIZE_MAX)
            continue;
        pPrepared->Offsets[(size_t)nSlot] = Holes[uHole].uStart;
        pPrepared->Moves.push_back(nSlot);
        Holes[uHole].uStart += uSize;
        Room[uHole] -= uSize;
        Tree.Set(uHole, Room[uHole]);
    }
    pPrepared->uNewEnd = PlannedEnd(*pPrepared);
    return !pPrepared->Moves.empty() || pPrepared->uNewEnd + COMPACT_MIN_CUT_BYTES <= m_uAppendEnd;
}

// Where the last stored file ends once the planned moves are done.
uint64_t XFilePackage::PlannedEnd(const XPreparedSave& Prepared) const
{
    uint64_t uEnd = 0;
    for (size_t i = 0; i < m_Slots.size(); ++i)
        if (m_Slots[i].bStored)
            uEnd = std::max(uEnd, Prepared.Offsets[i] + RecordSize(m_Slots[i].strName.size(), m_Slots[i].uLength));
    return uEnd;
}

// Writes the copies, from the end of the data file down, and flushes them.
// A copy that fails (the disk full where a hole was given back, say) ends
// the moves; those before it still count. 0 when nothing is left to gain.
int XFilePackage::MoveInPlace(XPreparedSave* pPrepared)
{
    std::vector<unsigned char> Header;
    std::vector<unsigned char> Chunk(COPY_CHUNK_SIZE);
    size_t uDone = 0;
    for (; uDone < pPrepared->Moves.size(); ++uDone)
    {
        size_t uSlot = (size_t)pPrepared->Moves[uDone];
        if (!CopyRecord(m_Slots[uSlot], m_hData, pPrepared->Offsets[uSlot], &Header, &Chunk))
            break;
    }
    for (size_t i = uDone; i < pPrepared->Moves.size(); ++i)
    {
        size_t uSlot = (size_t)pPrepared->Moves[i];
        pPrepared->Offsets[uSlot] = m_Slots[uSlot].uRecordOffset;
    }
    pPrepared->Moves.resize(uDone);
    pPrepared->uNewEnd = PlannedEnd(*pPrepared);
    if (!uDone && pPrepared->uNewEnd + COMPACT_MIN_CUT_BYTES > m_uAppendEnd)
        return 0;
    return !uDone || m_Io.Sync(m_hData);
}

// The long part of a compaction in place: the moves and the manifest that
// names them. With nothing to move below the manifest's end, a new manifest
// of the state as it is frees the dead space behind that end, and the next
// save compacts even without a change. While a view stays, it waits for a
// later save.
void XFilePackage::PrepareInPlace(XPreparedSave* pPrepared)
{
    if (!PlanInPlace(pPrepared))
    {
        uint64_t uSavedEnd = 0;
        uint64_t uSavedSequence = 0;
        SavedEnd(&uSavedEnd, &uSavedSequence);
        if (m_uManifestEnd < uSavedEnd || !m_ManifestHeld.empty())
        {
            PrepareRewrite(pPrepared);
            pPrepared->bCompactNext = pPrepared->eKind == SAVE_REWRITE;
        }
        else
            PostponeRewrite();
        return;
    }
    if (!LockForMoves())
        return;
    pPrepared->bViewsLocked = 1;
    // Nothing else is open, the unfinished streams are dropped: records
    // after the new end go on from the writer's next sequence.
    if (MoveInPlace(pPrepared) && WriteManifestTemp(m_uGeneration, pPrepared->uNewEnd, m_uNextSequence,
                                                    &pPrepared->Offsets, &pPrepared->uManifestCrc))
    {
        pPrepared->eKind = SAVE_COMPACT_IN_PLACE;
        pPrepared->uManifestEnd = pPrepared->uNewEnd;
        return;
    }
    UnlockMoves();
    pPrepared->bViewsLocked = 0;
    PostponeRewrite();
}

// The new manifest is in place: the files are where it says.
void XFilePackage::SwitchInPlace(XPreparedSave* pPrepared)
{
    m_StreamWriter.DropParked();
    for (int nSlot : pPrepared->Moves)
        m_Slots[(size_t)nSlot].uRecordOffset = pPrepared->Offsets[(size_t)nSlot];
}

// Once the new manifest is surely on the disk: the tail behind its end
// holds only what was moved or dead. Kept when it cannot be cut, and then
// the next save writes a manifest that covers what comes after it.
void XFilePackage::CutMovedTail(XPreparedSave* pPrepared)
{
    XOsErrnoKeeper Errno;
    if (!m_Io.Truncate(m_hData, pPrepared->uNewEnd))
    {
        m_bRewriteDue = 1;
        return;
    }
    m_uAppendEnd = pPrepared->uNewEnd;
    SavedEnd(&m_uSavedEnd, &m_uSavedSequence);
}

// In through the door, then the moves lock held shared until the view
// closes. Where the file system has no such locks, no writer can take them
// either, and so none moves files in place: the view goes on without.
int XFilePackage::LockForView()
{
    XOsErrnoKeeper Errno;
    if (!WaitForSlot(&m_Io, m_hData, LOCK_DOOR, 1, VIEW_LOCK_WAIT_STEPS))
    {
        if (errno != EBUSY)
            return 1;
        Errno.LeaveCurrent();
        return 0;
    }
    int nResult = WaitForSlot(&m_Io, m_hData, LOCK_MOVES, 1, VIEW_LOCK_WAIT_STEPS) || errno != EBUSY;
    if (!nResult)
        Errno.Leave(EBUSY);
    m_Io.UnlockSlot(m_hData, LOCK_DOOR);
    return nResult;
}

// The door shut, the views already in get a moment to leave; a view that
// stays longer makes the moves wait for a later save.
int XFilePackage::LockForMoves()
{
    if (!WaitForSlot(&m_Io, m_hData, LOCK_DOOR, 0, WRITER_LOCK_WAIT_STEPS))
        return 0;
    int nResult = WaitForSlot(&m_Io, m_hData, LOCK_MOVES, 0, WRITER_LOCK_WAIT_STEPS);
    m_Io.UnlockSlot(m_hData, LOCK_DOOR);
    return nResult;
}

void XFilePackage::UnlockMoves()
{
    m_Io.UnlockSlot(m_hData, LOCK_MOVES);
}
