// Encoding and decoding of the manifest and of record headers.
#include "PackageFormat.h"

#include <errno.h>
#include <string.h>

#include <unordered_set>

#include <zlib.h>

namespace
{

const unsigned char s_byManifestMagic[8] = {'Q', 'Z', 'P', 'A', 'K', 'I', 'D', 'X'};
const unsigned char s_byJournalMagic[8] = {'Q', 'Z', 'P', 'A', 'K', 'J', 'N', 'L'};
const uint32_t RECORD_MAGIC = 0x43525A51;  // "QZRC"
const uint32_t BATCH_MAGIC = 0x424A5A51;   // "QZJB"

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

void PutName(unsigned char* p, const QZWCHAR* pszName, size_t uNameLength)
{
    for (size_t i = 0; i < uNameLength; ++i)
        Put16(p + 2 * i, (uint16_t)pszName[i]);
}

uint32_t HeaderCrc(uint64_t uSalt, const unsigned char* pbyHeader, const unsigned char* pbyName, size_t uNameLength)
{
    unsigned char bySalt[8];
    Put64(bySalt, uSalt);
    uint32_t uCrc = PackageCrc32(0, bySalt, sizeof(bySalt));
    uCrc = PackageCrc32(uCrc, pbyHeader, RECORD_OFFSET_HEADER_CRC);
    return PackageCrc32(uCrc, pbyName, 2 * uNameLength);
}

void PutEntry(unsigned char* p, const XManifestEntry& Entry, uint64_t uRecordOffset)
{
    Put64(p + ENTRY_OFFSET_RECORD_OFFSET, uRecordOffset);
    Put64(p + ENTRY_OFFSET_STAMP, Entry.uStamp);
    Put32(p + ENTRY_OFFSET_LENGTH, Entry.uLength);
    Put32(p + ENTRY_OFFSET_CRC, Entry.uCrc);
    Put16(p + ENTRY_OFFSET_NAME_LENGTH, (uint16_t)Entry.strName.size());
    PutName(p + ENTRY_OFFSET_NAME, Entry.strName.data(), Entry.strName.size());
}

}  // namespace

uint32_t PackageCrc32(uint32_t uCrc, const void* pvData, size_t uSize)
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

XWString PackageNameKey(const QZWCHAR* pszName, size_t uLength)
{
    XWString strKey(pszName, uLength);
    for (QZWCHAR& c : strKey)
        if (c == u'\\')
            c = u'/';
    return strKey;
}

void DecodeName(const unsigned char* pbyName, size_t uNameLength, XWString* pstrName)
{
    pstrName->resize(uNameLength);
    for (size_t i = 0; i < uNameLength; ++i)
        (*pstrName)[i] = (QZWCHAR)Get16(pbyName + 2 * i);
}

// ------------------------------------------------------------ the manifest
XManifestWriter::XManifestWriter(std::vector<unsigned char>* pBuffer, const XManifest& Header, uint32_t uEntryCount)
    : m_pBuffer(pBuffer)
{
    m_pBuffer->assign(MANIFEST_HEADER_SIZE, 0);
    unsigned char* p = m_pBuffer->data();
    memcpy(p + MANIFEST_OFFSET_MAGIC, s_byManifestMagic, sizeof(s_byManifestMagic));
    Put32(p + MANIFEST_OFFSET_VERSION, MANIFEST_VERSION);
    Put32(p + MANIFEST_OFFSET_ENTRY_COUNT, uEntryCount);
    Put64(p + MANIFEST_OFFSET_SALT, Header.uSalt);
    Put64(p + MANIFEST_OFFSET_GENERATION, Header.uGeneration);
    Put64(p + MANIFEST_OFFSET_DATA_END, Header.uDataEnd);
    Put64(p + MANIFEST_OFFSET_NEXT_SEQUENCE, Header.uNextSequence);
}

void XManifestWriter::AddEntry(const XManifestEntry& Entry, uint64_t uRecordOffset)
{
    size_t uStart = m_pBuffer->size();
    m_pBuffer->resize(uStart + MANIFEST_ENTRY_SIZE + 2 * Entry.strName.size());
    PutEntry(m_pBuffer->data() + uStart, Entry, uRecordOffset);
}

uint32_t XManifestWriter::Finish()
{
    size_t uSize = m_pBuffer->size();
    uint32_t uCrc = PackageCrc32(0, m_pBuffer->data(), uSize);
    m_pBuffer->resize(uSize + MANIFEST_TRAILER_SIZE);
    Put32(m_pBuffer->data() + uSize, uCrc);
    return uCrc;
}

namespace
{
// Reads the entry at p, of which uLeft bytes are there; 0 when it does not
// fit or has an empty name. *puSize is its size.
int GetEntry(const unsigned char* p, size_t uLeft, XManifestEntry* pEntry, size_t* puSize)
{
    size_t uNameLength;
    if (uLeft < MANIFEST_ENTRY_SIZE)
        return 0;
    pEntry->uRecordOffset = Get64(p + ENTRY_OFFSET_RECORD_OFFSET);
    pEntry->uStamp = Get64(p + ENTRY_OFFSET_STAMP);
    pEntry->uLength = Get32(p + ENTRY_OFFSET_LENGTH);
    pEntry->uCrc = Get32(p + ENTRY_OFFSET_CRC);
    uNameLength = Get16(p + ENTRY_OFFSET_NAME_LENGTH);
    if (uNameLength == 0 || uLeft - MANIFEST_ENTRY_SIZE < 2 * uNameLength)
        return 0;
    DecodeName(p + ENTRY_OFFSET_NAME, uNameLength, &pEntry->strName);
    *puSize = MANIFEST_ENTRY_SIZE + 2 * uNameLength;
    return 1;
}

uint32_t SaltedCrc(uint64_t uSalt, const unsigned char* p, size_t uSize)
{
    unsigned char bySalt[8];
    Put64(bySalt, uSalt);
    return PackageCrc32(PackageCrc32(0, bySalt, sizeof(bySalt)), p, uSize);
}
}  // namespace

// ------------------------------------------------------------- the journal
void EncodeJournalHeader(std::vector<unsigned char>* pBuffer, const XJournalHeader& Header)
{
    pBuffer->assign(JOURNAL_HEADER_SIZE, 0);
    unsigned char* p = pBuffer->data();
    memcpy(p + JOURNAL_OFFSET_MAGIC, s_byJournalMagic, sizeof(s_byJournalMagic));
    Put32(p + JOURNAL_OFFSET_VERSION, JOURNAL_VERSION);
    Put32(p + JOURNAL_OFFSET_MANIFEST_CRC, Header.uManifestCrc);
    Put64(p + JOURNAL_OFFSET_SALT, Header.uSalt);
    Put64(p + JOURNAL_OFFSET_GENERATION, Header.uGeneration);
    Put64(p + JOURNAL_OFFSET_BASE_SEQUENCE, Header.uBaseSequence);
    Put32(p + JOURNAL_OFFSET_HEADER_CRC, SaltedCrc(Header.uSalt, p, JOURNAL_OFFSET_HEADER_CRC));
}

int DecodeJournalHeader(const unsigned char* p, size_t uSize, uint64_t uSalt, XJournalHeader* pHeader)
{
    if (uSize < JOURNAL_HEADER_SIZE || memcmp(p + JOURNAL_OFFSET_MAGIC, s_byJournalMagic, sizeof(s_byJournalMagic)) != 0 ||
        Get32(p + JOURNAL_OFFSET_VERSION) != JOURNAL_VERSION || Get64(p + JOURNAL_OFFSET_SALT) != uSalt ||
        Get32(p + JOURNAL_OFFSET_ZERO) != 0 ||
        Get32(p + JOURNAL_OFFSET_HEADER_CRC) != SaltedCrc(uSalt, p, JOURNAL_OFFSET_HEADER_CRC))
        return 0;
    pHeader->uSalt = uSalt;
    pHeader->uManifestCrc = Get32(p + JOURNAL_OFFSET_MANIFEST_CRC);
    pHeader->uGeneration = Get64(p + JOURNAL_OFFSET_GENERATION);
    pHeader->uBaseSequence = Get64(p + JOURNAL_OFFSET_BASE_SEQUENCE);
    return 1;
}

XBatchWriter::XBatchWriter(std::vector<unsigned char>* pBuffer, uint64_t uSalt, uint64_t uFirstSequence,
                           uint64_t uNextSequence, uint64_t uDataEnd)
    : m_pBuffer(pBuffer), m_uSalt(uSalt), m_uStart(pBuffer->size()), m_uCount(0)
{
    m_pBuffer->resize(m_uStart + BATCH_HEADER_SIZE, 0);
    unsigned char* p = m_pBuffer->data() + m_uStart;
    Put32(p + BATCH_OFFSET_MAGIC, BATCH_MAGIC);
    Put64(p + BATCH_OFFSET_FIRST_SEQUENCE, uFirstSequence);
    Put64(p + BATCH_OFFSET_NEXT_SEQUENCE, uNextSequence);
    Put64(p + BATCH_OFFSET_DATA_END, uDataEnd);
}

void XBatchWriter::AddChange(uint16_t uKind, const XManifestEntry& Entry)
{
    size_t uStart = m_pBuffer->size();
    m_pBuffer->resize(uStart + CHANGE_OFFSET_ENTRY + ManifestEntrySize(Entry.strName.size()));
    unsigned char* p = m_pBuffer->data() + uStart;
    Put16(p + CHANGE_OFFSET_KIND, uKind);
    PutEntry(p + CHANGE_OFFSET_ENTRY, Entry, Entry.uRecordOffset);
    ++m_uCount;
}

void XBatchWriter::AddStored(const XManifestEntry& Entry)
{
    AddChange(CHANGE_STORED, Entry);
}

void XBatchWriter::AddRemoved(const XWString& strName)
{
    XManifestEntry Entry;
    Entry.strName = strName;
    Entry.uRecordOffset = 0;
    Entry.uStamp = 0;
    Entry.uLength = 0;
    Entry.uCrc = 0;
    AddChange(CHANGE_REMOVED, Entry);
}

void XBatchWriter::Finish()
{
    size_t uSize = m_pBuffer->size() - m_uStart + BATCH_TRAILER_SIZE;
    unsigned char* p = m_pBuffer->data() + m_uStart;
    Put32(p + BATCH_OFFSET_SIZE, (uint32_t)uSize);
    Put32(p + BATCH_OFFSET_CHANGE_COUNT, m_uCount);
    uint32_t uCrc = SaltedCrc(m_uSalt, p, uSize - BATCH_TRAILER_SIZE);
    m_pBuffer->resize(m_pBuffer->size() + BATCH_TRAILER_SIZE);
    Put32(m_pBuffer->data() + m_pBuffer->size() - BATCH_TRAILER_SIZE, uCrc);
}

int DecodeJournalBatch(const unsigned char* p, size_t uSize, uint64_t uSalt, XJournalBatch* pBatch,
                       size_t* puBatchSize)
{
    size_t uBatchSize;
    size_t uPos = BATCH_HEADER_SIZE;
    size_t uEnd;
    uint32_t uCount;

    pBatch->Changes.clear();
    if (uSize < BATCH_HEADER_SIZE + BATCH_TRAILER_SIZE || Get32(p + BATCH_OFFSET_MAGIC) != BATCH_MAGIC ||
        Get32(p + BATCH_OFFSET_ZERO) != 0)
        return 0;
    uBatchSize = Get32(p + BATCH_OFFSET_SIZE);
    if (uBatchSize < BATCH_HEADER_SIZE + BATCH_TRAILER_SIZE || uBatchSize > uSize)
        return 0;
    uEnd = uBatchSize - BATCH_TRAILER_SIZE;
    if (Get32(p + uEnd) != SaltedCrc(uSalt, p, uEnd))
        return 0;
    uCount = Get32(p + BATCH_OFFSET_CHANGE_COUNT);
    pBatch->uFirstSequence = Get64(p + BATCH_OFFSET_FIRST_SEQUENCE);
    pBatch->uNextSequence = Get64(p + BATCH_OFFSET_NEXT_SEQUENCE);
    pBatch->uDataEnd = Get64(p + BATCH_OFFSET_DATA_END);
    if (pBatch->uNextSequence < pBatch->uFirstSequence ||
        uCount > (uEnd - uPos) / (CHANGE_OFFSET_ENTRY + MANIFEST_ENTRY_SIZE))
        return 0;
    pBatch->Changes.reserve(uCount);
    for (uint32_t i = 0; i < uCount; ++i)
    {
        XJournalChange Change;
        size_t uEntrySize = 0;
        if (uEnd - uPos < CHANGE_OFFSET_ENTRY)
            return 0;
        Change.uKind = Get16(p + uPos + CHANGE_OFFSET_KIND);
        if (Change.uKind > CHANGE_REMOVED ||
            !GetEntry(p + uPos + CHANGE_OFFSET_ENTRY, uEnd - uPos - CHANGE_OFFSET_ENTRY, &Change.Entry, &uEntrySize))
            return 0;
        if (Change.uKind == CHANGE_REMOVED && (Change.Entry.uRecordOffset || Change.Entry.uStamp ||
                                               Change.Entry.uLength || Change.Entry.uCrc))
            return 0;
        if (Change.uKind == CHANGE_STORED &&
            (Change.Entry.uRecordOffset > pBatch->uDataEnd ||
             pBatch->uDataEnd - Change.Entry.uRecordOffset < RecordSize(Change.Entry.strName.size(), Change.Entry.uLength)))
            return 0;
        uPos += CHANGE_OFFSET_ENTRY + uEntrySize;
        pBatch->Changes.push_back(std::move(Change));
    }
    if (uPos != uEnd)
        return 0;
    *puBatchSize = uBatchSize;
    return 1;
}

int DecodeManifest(const unsigned char* p, size_t uSize, XManifest* pManifest)
{
    int nResult = 0;
    size_t uPos = MANIFEST_HEADER_SIZE;
    size_t uEnd;
    uint32_t uCount;
    std::unordered_set<XWString> Seen;

    pManifest->Entries.clear();
    if (uSize < MANIFEST_HEADER_SIZE + MANIFEST_TRAILER_SIZE || uSize > MANIFEST_MAX_SIZE)
        goto Exit0;
    uEnd = uSize - MANIFEST_TRAILER_SIZE;
    if (memcmp(p + MANIFEST_OFFSET_MAGIC, s_byManifestMagic, sizeof(s_byManifestMagic)) != 0 ||
        Get32(p + MANIFEST_OFFSET_VERSION) != MANIFEST_VERSION || Get32(p + uEnd) != PackageCrc32(0, p, uEnd))
        goto Exit0;
    uCount = Get32(p + MANIFEST_OFFSET_ENTRY_COUNT);
    pManifest->uSalt = Get64(p + MANIFEST_OFFSET_SALT);
    pManifest->uGeneration = Get64(p + MANIFEST_OFFSET_GENERATION);
    pManifest->uDataEnd = Get64(p + MANIFEST_OFFSET_DATA_END);
    pManifest->uNextSequence = Get64(p + MANIFEST_OFFSET_NEXT_SEQUENCE);
    pManifest->uCrc = Get32(p + uEnd);
    if (pManifest->uGeneration == 0 || uCount > (uEnd - uPos) / MANIFEST_ENTRY_SIZE)
        goto Exit0;
    pManifest->Entries.reserve(uCount);
    Seen.reserve(uCount);
    for (uint32_t i = 0; i < uCount; ++i)
    {
        XManifestEntry Entry;
        size_t uNameLength;
        if (uEnd - uPos < MANIFEST_ENTRY_SIZE)
            goto Exit0;
        Entry.uRecordOffset = Get64(p + uPos + ENTRY_OFFSET_RECORD_OFFSET);
        Entry.uStamp = Get64(p + uPos + ENTRY_OFFSET_STAMP);
        Entry.uLength = Get32(p + uPos + ENTRY_OFFSET_LENGTH);
        Entry.uCrc = Get32(p + uPos + ENTRY_OFFSET_CRC);
        uNameLength = Get16(p + uPos + ENTRY_OFFSET_NAME_LENGTH);
        uPos += ENTRY_OFFSET_NAME;
        if (uNameLength == 0 || uEnd - uPos < 2 * uNameLength || Entry.uRecordOffset > pManifest->uDataEnd ||
            pManifest->uDataEnd - Entry.uRecordOffset < RecordSize(uNameLength, Entry.uLength))
            goto Exit0;
        DecodeName(p + uPos, uNameLength, &Entry.strName);
        uPos += 2 * uNameLength;
        if (!Seen.insert(PackageNameKey(Entry.strName.data(), uNameLength)).second)
            goto Exit0;
        pManifest->Entries.push_back(std::move(Entry));
    }
    if (uPos != uEnd)
        goto Exit0;
    nResult = 1;
Exit0:
    if (!nResult)
    {
        pManifest->Entries.clear();
        errno = EBADMSG;
    }
    return nResult;
}

// -------------------------------------------------------------- the record
void EncodeRecordHeader(std::vector<unsigned char>* pBuffer, uint64_t uSalt, const XRecordHeader& Header,
                        const QZWCHAR* pszName)
{
    pBuffer->assign(RECORD_HEADER_SIZE + 2 * (size_t)Header.uNameLength, 0);
    unsigned char* p = pBuffer->data();
    Put32(p + RECORD_OFFSET_MAGIC, RECORD_MAGIC);
    Put16(p + RECORD_OFFSET_NAME_LENGTH, Header.uNameLength);
    Put16(p + RECORD_OFFSET_FLAGS, Header.uFlags);
    Put32(p + RECORD_OFFSET_LENGTH, Header.uLength);
    Put32(p + RECORD_OFFSET_CRC, Header.uCrc);
    Put64(p + RECORD_OFFSET_STAMP, Header.uStamp);
    Put64(p + RECORD_OFFSET_SELF, Header.uOffset);
    Put64(p + RECORD_OFFSET_SEQUENCE, Header.uSequence);
    Put32(p + RECORD_OFFSET_ZERO, 0);
    PutName(p + RECORD_OFFSET_NAME, pszName, Header.uNameLength);
    Put32(p + RECORD_OFFSET_HEADER_CRC, HeaderCrc(uSalt, p, p + RECORD_OFFSET_NAME, Header.uNameLength));
}

int DecodeRecordHeader(const unsigned char* p, XRecordHeader* pHeader)
{
    pHeader->uNameLength = Get16(p + RECORD_OFFSET_NAME_LENGTH);
    pHeader->uFlags = Get16(p + RECORD_OFFSET_FLAGS);
    pHeader->uLength = Get32(p + RECORD_OFFSET_LENGTH);
    pHeader->uCrc = Get32(p + RECORD_OFFSET_CRC);
    pHeader->uStamp = Get64(p + RECORD_OFFSET_STAMP);
    pHeader->uOffset = Get64(p + RECORD_OFFSET_SELF);
    pHeader->uSequence = Get64(p + RECORD_OFFSET_SEQUENCE);
    pHeader->uHeaderCrc = Get32(p + RECORD_OFFSET_HEADER_CRC);
    if (Get32(p + RECORD_OFFSET_MAGIC) != RECORD_MAGIC || pHeader->uNameLength == 0)
        return 0;
    switch (pHeader->uFlags)
    {
    case RECORD_FLAG_STORED:
        return 1;
    case RECORD_FLAG_REMOVED:
        return pHeader->uLength == 0;
    case RECORD_FLAG_RESERVED:
        return pHeader->uCrc == 0;
    case RECORD_FLAG_COMMITTED:
        return pHeader->uLength == COMMIT_CONTENT_SIZE;
    default:
        return 0;
    }
}

int RecordHeaderCrcMatches(uint64_t uSalt, const unsigned char* pbyHeader, const unsigned char* pbyName,
                           size_t uNameLength)
{
    return HeaderCrc(uSalt, pbyHeader, pbyName, uNameLength) == Get32(pbyHeader + RECORD_OFFSET_HEADER_CRC);
}

void EncodeCommitContent(unsigned char* p, uint64_t uReservedOffset, uint32_t uCrc)
{
    Put64(p + COMMIT_OFFSET_RESERVED, uReservedOffset);
    Put32(p + COMMIT_OFFSET_CRC, uCrc);
}

void DecodeCommitContent(const unsigned char* p, uint64_t* puReservedOffset, uint32_t* puCrc)
{
    *puReservedOffset = Get64(p + COMMIT_OFFSET_RESERVED);
    *puCrc = Get32(p + COMMIT_OFFSET_CRC);
}
