// The bytes of the cache package on disk: the manifest and the records of
// the data file, as docs/package-format.md lays them out. The offsets carry
// the names that the tables there give them; nothing else in the package
// knows where a field sits. Every number is little-endian, every name UTF-16
// code units, two bytes each.
#ifndef QZ_PACKAGE_FORMAT_H
#define QZ_PACKAGE_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "QZTypes.h"

// ---------------------------------------------------------------- manifest
enum XManifestOffset
{
    MANIFEST_OFFSET_MAGIC = 0,           // 8: "QZPAKIDX"
    MANIFEST_OFFSET_VERSION = 8,         // 4
    MANIFEST_OFFSET_ENTRY_COUNT = 12,    // 4
    MANIFEST_OFFSET_SALT = 16,           // 8
    MANIFEST_OFFSET_GENERATION = 24,     // 8
    MANIFEST_OFFSET_DATA_END = 32,       // 8
    MANIFEST_OFFSET_NEXT_SEQUENCE = 40,  // 8
    MANIFEST_OFFSET_ZERO = 48,           // 16
    MANIFEST_OFFSET_ENTRIES = 64,
};
// The CRC32 of every byte before it closes the manifest.
const size_t MANIFEST_HEADER_SIZE = MANIFEST_OFFSET_ENTRIES;
const size_t MANIFEST_TRAILER_SIZE = 4;
const uint32_t MANIFEST_VERSION = 1;
// A manifest larger than this is damaged, not read.
const uint64_t MANIFEST_MAX_SIZE = (uint64_t)1 << 31;

// One entry of the manifest, from its start.
enum XManifestEntryOffset
{
    ENTRY_OFFSET_RECORD_OFFSET = 0,  // 8
    ENTRY_OFFSET_STAMP = 8,          // 8
    ENTRY_OFFSET_LENGTH = 16,        // 4
    ENTRY_OFFSET_CRC = 20,           // 4
    ENTRY_OFFSET_NAME_LENGTH = 24,   // 2
    ENTRY_OFFSET_NAME = 26,
};
const size_t MANIFEST_ENTRY_SIZE = ENTRY_OFFSET_NAME;  // before the name

// ------------------------------------------------------------------ record
enum XRecordOffset
{
    RECORD_OFFSET_MAGIC = 0,         // 4: "QZRC"
    RECORD_OFFSET_NAME_LENGTH = 4,   // 2
    RECORD_OFFSET_FLAGS = 6,         // 2
    RECORD_OFFSET_LENGTH = 8,        // 4
    RECORD_OFFSET_CRC = 12,          // 4
    RECORD_OFFSET_STAMP = 16,        // 8
    RECORD_OFFSET_SELF = 24,         // 8
    RECORD_OFFSET_SEQUENCE = 32,     // 8
    RECORD_OFFSET_ZERO = 40,         // 4
    RECORD_OFFSET_HEADER_CRC = 44,   // 4
    RECORD_OFFSET_NAME = 48,
};
const size_t RECORD_HEADER_SIZE = RECORD_OFFSET_NAME;  // before the name
const uint16_t RECORD_FLAG_STORED = 0;
const uint16_t RECORD_FLAG_REMOVED = 1;
// The place of a file written in pieces: its content is not covered by the
// record's CRC (0), and the record stores nothing until a commit names it.
const uint16_t RECORD_FLAG_RESERVED = 2;
// A reserved place holds its whole file now: the content names it.
const uint16_t RECORD_FLAG_COMMITTED = 3;

// The content of a commit record, from its start.
enum XCommitOffset
{
    COMMIT_OFFSET_RESERVED = 0,  // 8: offset of the reserved record
    COMMIT_OFFSET_CRC = 8,       // 4: CRC32 of the reserved record's content
};
const uint32_t COMMIT_CONTENT_SIZE = 12;

// Name lengths are stored in 16 bits.
const size_t PACKAGE_MAX_NAME_LENGTH = 0xFFFF;

// ----------------------------------------------------------------- helpers
// zlib's CRC32 over any length.
uint32_t PackageCrc32(uint32_t uCrc, const void* pvData, size_t uSize);

// Two names are the same file when their keys are equal: '\' and '/' match,
// case counts.
XWString PackageNameKey(const QZWCHAR* pszName, size_t uLength);

inline uint64_t RecordSize(size_t uNameLength, uint32_t uLength)
{
    return RECORD_HEADER_SIZE + 2 * (uint64_t)uNameLength + uLength;
}

// Where the content of a record begins, from the record's start.
inline uint64_t RecordContentOffset(size_t uNameLength)
{
    return RECORD_HEADER_SIZE + 2 * (uint64_t)uNameLength;
}

// ------------------------------------------------------------ the manifest
struct XManifestEntry
{
    XWString strName;
    uint64_t uRecordOffset;  // of its record in the data file
    uint64_t uStamp;
    uint32_t uLength;
    uint32_t uCrc;           // of the content
};

struct XManifest
{
    uint64_t uSalt;
    uint64_t uGeneration;
    uint64_t uDataEnd;
    uint64_t uNextSequence;
    std::vector<XManifestEntry> Entries;
};

// Builds a manifest in a buffer: the header, then AddEntry for every entry
// of the count given, then Finish, which adds the CRC.
class XManifestWriter
{
public:
    XManifestWriter(std::vector<unsigned char>* pBuffer, const XManifest& Header, uint32_t uEntryCount);
    // uRecordOffset in place of the entry's own, so that a compaction can
    // describe its new data file before it switches to it.
    void AddEntry(const XManifestEntry& Entry, uint64_t uRecordOffset);
    void Finish();

private:
    std::vector<unsigned char>* m_pBuffer;
};

// Checks and reads a whole manifest. 0 with errno EBADMSG when its magic,
// version, CRC or sizes do not check out, an entry reaches past the data
// end, or two entries have one name. Throws std::bad_alloc.
int DecodeManifest(const unsigned char* pbyData, size_t uSize, XManifest* pManifest);

// -------------------------------------------------------------- the record
struct XRecordHeader
{
    uint16_t uNameLength;
    uint16_t uFlags;
    uint32_t uLength;     // of the content
    uint32_t uCrc;        // of the content
    uint64_t uStamp;
    uint64_t uOffset;     // of this record in the data file
    uint64_t uSequence;
    uint32_t uHeaderCrc;  // as stored; filled in by decoding
};

// The header and name of a record, header CRC included, in pBuffer.
void EncodeRecordHeader(std::vector<unsigned char>* pBuffer, uint64_t uSalt, const XRecordHeader& Header,
                        const QZWCHAR* pszName);
// Reads the RECORD_HEADER_SIZE bytes at pbyHeader; 0 when they cannot be the
// start of a record (magic, empty name, unknown flags, a removal with
// content, a reservation with a CRC, a commit of another length).
int DecodeRecordHeader(const unsigned char* pbyHeader, XRecordHeader* pHeader);
// 1 when the header CRC covers the salt, the header and the stored name.
int RecordHeaderCrcMatches(uint64_t uSalt, const unsigned char* pbyHeader, const unsigned char* pbyName,
                           size_t uNameLength);
// A stored name of uNameLength code units.
void DecodeName(const unsigned char* pbyName, size_t uNameLength, XWString* pstrName);

// The COMMIT_CONTENT_SIZE bytes of a commit record.
void EncodeCommitContent(unsigned char* pbyContent, uint64_t uReservedOffset, uint32_t uCrc);
void DecodeCommitContent(const unsigned char* pbyContent, uint64_t* puReservedOffset, uint32_t* puCrc);

#endif
