// Encoding and decoding of the manifest and of record headers.
#include "PackageFormat.h"

#include <errno.h>
#include <string.h>

#include <unordered_set>

#include <zlib.h>

namespace
{

// Turns manifests and record headers into bytes and back, purely in memory. Both directions go
// through the Put and Get helpers and the offset constants, so the two sides agree on each field's
// place. A manifest is built by the XManifestWriter constructor, AddEntry and Finish in that
// order, and DecodeManifest accepts it only as a whole. A record is checked in two steps:
// DecodeRecordHeader judges the fixed part and yields the name length, then RecordHeaderCrcMatches
// needs the name bytes too. The salt from the manifest goes into each header CRC, which ties
// records to their package.
const unsigned char s_byManifestMagic[8] = {'Q', 'Z', 'P', 'A', 'K', 'I', 'D', 'X'};
// Put32 stores the lowest byte first, so 0x51, 0x5A, 0x52, 0x43 reach the disk as Q, Z, R, C.
const uint32_t RECORD_MAGIC = 0x43525A51;  // "QZRC"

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
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // in a signed int.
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

// Runs one CRC over the salt, the header bytes before the CRC field, and the name. The header part
// stops at RECORD_OFFSET_HEADER_CRC (44), so the stored CRC does not cover itself and the result
// is the same before and after it is filled in.
uint32_t HeaderCrc(uint64_t uSalt, const unsigned char* pbyHeader, const unsigned char* pbyName, size_t uNameLength)
{
    unsigned char bySalt[8];
    Put64(bySalt, uSalt);
    uint32_t uCrc = PackageCrc32(0, bySalt, sizeof(bySalt));
    uCrc = PackageCrc32(uCrc, pbyHeader, RECORD_OFFSET_HEADER_CRC);
    return PackageCrc32(uCrc, pbyName, 2 * uNameLength);
}

}  // namespace

uint32_t PackageCrc32(uint32_t uCrc, const void* pvData, size_t uSize)
{
    const unsigned char* pbyData = (const unsigned char*)pvData;
    while (uSize)
    {
        // zlib takes the length as a uInt, so larger sizes go in pieces of at most 1 GiB: 2.5 GiB
        // runs as 1, 1 and 0.5. With size 0 the loop is skipped and the CRC passed in comes back
        // unchanged.
        uInt uPiece = uSize > (1u << 30) ? (1u << 30) : (uInt)uSize;
        uCrc = (uint32_t)crc32(uCrc, pbyData, uPiece);
        pbyData += uPiece;
        uSize -= uPiece;
    }
    return uCrc;
}

XWString PackageNameKey(const QZWCHAR* pszName, size_t uLength)
{
    // The key is a copy, so the stored name keeps its own slashes; "a\b" and "a/b" both give the
    // key "a/b".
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
    // Zero-filling drops whatever the buffer held and leaves the bytes at MANIFEST_OFFSET_ZERO as
    // 0.
    m_pBuffer->assign(MANIFEST_HEADER_SIZE, 0);
    unsigned char* p = m_pBuffer->data();
    memcpy(p + MANIFEST_OFFSET_MAGIC, s_byManifestMagic, sizeof(s_byManifestMagic));
    Put32(p + MANIFEST_OFFSET_VERSION, MANIFEST_VERSION);
    // The count is written before any entry exists. If AddEntry is then called more or fewer
    // times, DecodeManifest refuses the result.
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
    // Taken after the resize, which may move the buffer. A name of 2 units makes an entry of 26 +
    // 4 = 30 bytes.
    unsigned char* p = m_pBuffer->data() + uStart;
    Put64(p + ENTRY_OFFSET_RECORD_OFFSET, uRecordOffset);
    Put64(p + ENTRY_OFFSET_STAMP, Entry.uStamp);
    Put32(p + ENTRY_OFFSET_LENGTH, Entry.uLength);
    Put32(p + ENTRY_OFFSET_CRC, Entry.uCrc);
    // The length field has 16 bits, so the caller must keep names within PACKAGE_MAX_NAME_LENGTH.
    Put16(p + ENTRY_OFFSET_NAME_LENGTH, (uint16_t)Entry.strName.size());
    PutName(p + ENTRY_OFFSET_NAME, Entry.strName.data(), Entry.strName.size());
}

void XManifestWriter::Finish()
{
    size_t uSize = m_pBuffer->size();
    m_pBuffer->resize(uSize + MANIFEST_TRAILER_SIZE);
    // The CRC covers everything before the trailer, so no entry may be added after this.
    Put32(m_pBuffer->data() + uSize, PackageCrc32(0, m_pBuffer->data(), uSize));
}

int DecodeManifest(const unsigned char* p, size_t uSize, XManifest* pManifest)
{
    int nResult = 0;
    size_t uPos = MANIFEST_HEADER_SIZE;
    // Declared up here without a value because a goto may not jump forward over an initialization
    // in the same scope.
    size_t uEnd;
    uint32_t uCount;
    std::unordered_set<XWString> Seen;

    pManifest->Entries.clear();
    // Must come first: it keeps the subtraction below from wrapping and puts all the fixed header
    // fields inside the data.
    if (uSize < MANIFEST_HEADER_SIZE + MANIFEST_TRAILER_SIZE || uSize > MANIFEST_MAX_SIZE)
        goto Exit0;
    uEnd = uSize - MANIFEST_TRAILER_SIZE;
    // The tests run from cheap to costly; the CRC over the whole manifest is computed only once
    // magic and version fit.
    if (memcmp(p + MANIFEST_OFFSET_MAGIC, s_byManifestMagic, sizeof(s_byManifestMagic)) != 0 ||
        Get32(p + MANIFEST_OFFSET_VERSION) != MANIFEST_VERSION || Get32(p + uEnd) != PackageCrc32(0, p, uEnd))
        goto Exit0;
    uCount = Get32(p + MANIFEST_OFFSET_ENTRY_COUNT);
    pManifest->uSalt = Get64(p + MANIFEST_OFFSET_SALT);
    pManifest->uGeneration = Get64(p + MANIFEST_OFFSET_GENERATION);
    pManifest->uDataEnd = Get64(p + MANIFEST_OFFSET_DATA_END);
    pManifest->uNextSequence = Get64(p + MANIFEST_OFFSET_NEXT_SEQUENCE);
    // An entry takes at least 26 bytes, which bounds the count before memory is reserved for it.
    // With 4096 bytes, uEnd is 4092 and at most (4092 - 64) / 26 = 154 entries are believed.
    if (pManifest->uGeneration == 0 || uCount > (uEnd - uPos) / MANIFEST_ENTRY_SIZE)
        goto Exit0;
    pManifest->Entries.reserve(uCount);
    Seen.reserve(uCount);
    for (uint32_t i = 0; i < uCount; ++i)
    {
        XManifestEntry Entry;
        size_t uNameLength;
        // The bound on the count ignores names, so each entry must still prove that its fixed part
        // fits. uPos never passes uEnd, so the difference cannot wrap.
        if (uEnd - uPos < MANIFEST_ENTRY_SIZE)
            goto Exit0;
        Entry.uRecordOffset = Get64(p + uPos + ENTRY_OFFSET_RECORD_OFFSET);
        Entry.uStamp = Get64(p + uPos + ENTRY_OFFSET_STAMP);
        Entry.uLength = Get32(p + uPos + ENTRY_OFFSET_LENGTH);
        Entry.uCrc = Get32(p + uPos + ENTRY_OFFSET_CRC);
        uNameLength = Get16(p + uPos + ENTRY_OFFSET_NAME_LENGTH);
        uPos += ENTRY_OFFSET_NAME;
        // The offset is compared with the data end before it is subtracted, to avoid wrapping.
        // With a data end of 1000, a record at 900 with a 4-unit name has 100 bytes: content of 44
        // just fits (48 + 8 + 44), 45 is refused.
        if (uNameLength == 0 || uEnd - uPos < 2 * uNameLength || Entry.uRecordOffset > pManifest->uDataEnd ||
            pManifest->uDataEnd - Entry.uRecordOffset < RecordSize(uNameLength, Entry.uLength))
            goto Exit0;
        DecodeName(p + uPos, uNameLength, &Entry.strName);
        uPos += 2 * uNameLength;
        // insert reports false for a key already present, so names that differ only in their
        // slashes also count as duplicates.
        if (!Seen.insert(PackageNameKey(Entry.strName.data(), uNameLength)).second)
            goto Exit0;
        pManifest->Entries.push_back(std::move(Entry));
    }
    // The entries must end exactly where the trailer begins; leftover bytes mean the count and the
    // data disagree.
    if (uPos != uEnd)
        goto Exit0;
    nResult = 1;
Exit0:
    if (!nResult)
    {
        // Only the entries are cleared. The header fields may already hold values from the refused
        // manifest, so a caller must go by the result.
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
    // Has to be the last field written, as it covers all the others and the name.
    Put32(p + RECORD_OFFSET_HEADER_CRC, HeaderCrc(uSalt, p, p + RECORD_OFFSET_NAME, Header.uNameLength));
}

int DecodeRecordHeader(const unsigned char* p, XRecordHeader* pHeader)
{
    // The fields are filled in even when 0 is returned. The stored offset is not compared with
    // where the bytes came from; that is left to the caller, who knows the place.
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
    // uNameLength must be the length decoded from the same header, and pbyName must hold twice
    // that many bytes.
    return HeaderCrc(uSalt, pbyHeader, pbyName, uNameLength) == Get32(pbyHeader + RECORD_OFFSET_HEADER_CRC);
}

void EncodeCommitContent(unsigned char* p, uint64_t uReservedOffset, uint32_t uCrc)
{
    // The CRC travels here because the reserved record's own header was written with 0 in its
    // place.
    Put64(p + COMMIT_OFFSET_RESERVED, uReservedOffset);
    Put32(p + COMMIT_OFFSET_CRC, uCrc);
}

void DecodeCommitContent(const unsigned char* p, uint64_t* puReservedOffset, uint32_t* puCrc)
{
    *puReservedOffset = Get64(p + COMMIT_OFFSET_RESERVED);
    *puCrc = Get32(p + COMMIT_OFFSET_CRC);
}
