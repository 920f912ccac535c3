// The cache package's decoders over arbitrary bytes, as a damaged manifest,
// journal or data file gives them: a manifest or journal batch that decodes
// encodes back to the same bytes, and a record header that decodes encodes
// back to its fields.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "PackageFormat.h"

static void CheckManifest(const uint8_t* pbyData, size_t uSize)
{
    XManifest Manifest;
    if (!DecodeManifest(pbyData, uSize, &Manifest))
        return;
    std::vector<unsigned char> Buffer;
    XManifestWriter Writer(&Buffer, Manifest, (uint32_t)Manifest.Entries.size());
    for (const XManifestEntry& Entry : Manifest.Entries)
        Writer.AddEntry(Entry, Entry.uRecordOffset);
    Writer.Finish();
    // The same bytes but for the zero field, which decoding does not read,
    // and with it the CRC.
    if (Buffer.size() != uSize || memcmp(Buffer.data(), pbyData, MANIFEST_OFFSET_ZERO) != 0 ||
        memcmp(Buffer.data() + MANIFEST_OFFSET_ENTRIES, pbyData + MANIFEST_OFFSET_ENTRIES,
               uSize - MANIFEST_OFFSET_ENTRIES - MANIFEST_TRAILER_SIZE) != 0)
        abort();
    XManifest Again;
    if (!DecodeManifest(Buffer.data(), Buffer.size(), &Again) || Again.Entries.size() != Manifest.Entries.size())
        abort();
}

static void CheckRecord(const uint8_t* pbyData, size_t uSize)
{
    XRecordHeader Header;
    XWString strName;
    std::vector<unsigned char> Encoded;
    if (uSize < RECORD_HEADER_SIZE || !DecodeRecordHeader(pbyData, &Header))
        return;
    if ((uSize - RECORD_HEADER_SIZE) / 2 < Header.uNameLength)
        return;
    (void)RecordHeaderCrcMatches(0, pbyData, pbyData + RECORD_OFFSET_NAME, Header.uNameLength);
    DecodeName(pbyData + RECORD_OFFSET_NAME, Header.uNameLength, &strName);
    EncodeRecordHeader(&Encoded, 0x0123456789ABCDEFull, Header, strName.data());
    // Every field up to the zero field comes back, and so does the name.
    if (Encoded.size() != RECORD_HEADER_SIZE + 2 * (size_t)Header.uNameLength ||
        memcmp(Encoded.data(), pbyData, RECORD_OFFSET_ZERO) != 0 ||
        memcmp(Encoded.data() + RECORD_OFFSET_NAME, pbyData + RECORD_OFFSET_NAME, 2 * (size_t)Header.uNameLength) != 0 ||
        !RecordHeaderCrcMatches(0x0123456789ABCDEFull, Encoded.data(), Encoded.data() + RECORD_OFFSET_NAME,
                                Header.uNameLength))
        abort();
    XRecordHeader Again;
    if (!DecodeRecordHeader(Encoded.data(), &Again))
        abort();
}

static void CheckBatch(const uint8_t* pbyData, size_t uSize)
{
    XJournalBatch Batch;
    size_t uBatchSize = 0;
    if (!DecodeJournalBatch(pbyData, uSize, 0, &Batch, &uBatchSize))
        return;
    if (uBatchSize > uSize)
        abort();
    std::vector<unsigned char> Buffer;
    XBatchWriter Writer(&Buffer, 0, Batch.uFirstSequence, Batch.uNextSequence, Batch.uDataEnd);
    for (const XJournalChange& Change : Batch.Changes)
    {
        if (Change.uKind == CHANGE_REMOVED)
            Writer.AddRemoved(Change.Entry.strName);
        else
            Writer.AddStored(Change.Entry);
    }
    Writer.Finish();
    if (Buffer.size() != uBatchSize || memcmp(Buffer.data(), pbyData, uBatchSize) != 0)
        abort();
}

// The bytes with a batch CRC of salt 0 that fits the size they claim.
static void CheckSealedBatch(const uint8_t* pbyData, size_t uSize)
{
    if (uSize < BATCH_HEADER_SIZE + BATCH_TRAILER_SIZE)
        return;
    size_t uClaimed = (size_t)pbyData[BATCH_OFFSET_SIZE] | ((size_t)pbyData[BATCH_OFFSET_SIZE + 1] << 8) |
                      ((size_t)pbyData[BATCH_OFFSET_SIZE + 2] << 16) | ((size_t)pbyData[BATCH_OFFSET_SIZE + 3] << 24);
    if (uClaimed < BATCH_HEADER_SIZE + BATCH_TRAILER_SIZE || uClaimed > uSize)
        return;
    std::vector<unsigned char> Sealed(pbyData, pbyData + uSize);
    const unsigned char bySalt[8] = {0};
    uint32_t uCrc = PackageCrc32(PackageCrc32(0, bySalt, sizeof(bySalt)), Sealed.data(), uClaimed - BATCH_TRAILER_SIZE);
    for (size_t i = 0; i < BATCH_TRAILER_SIZE; ++i)
        Sealed[uClaimed - BATCH_TRAILER_SIZE + i] = (unsigned char)(uCrc >> (8 * i));
    CheckBatch(Sealed.data(), Sealed.size());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbyData, size_t uSize)
{
    CheckManifest(pbyData, uSize);
    CheckRecord(pbyData, uSize);
    CheckBatch(pbyData, uSize);
    CheckSealedBatch(pbyData, uSize);
    XJournalHeader Header;
    (void)DecodeJournalHeader(pbyData, uSize, 0, &Header);
    // The same bytes with a CRC that fits, so that the checks behind it are
    // reached too.
    if (uSize >= MANIFEST_HEADER_SIZE + MANIFEST_TRAILER_SIZE)
    {
        std::vector<unsigned char> Sealed(pbyData, pbyData + uSize);
        uint32_t uCrc = PackageCrc32(0, Sealed.data(), uSize - MANIFEST_TRAILER_SIZE);
        for (size_t i = 0; i < MANIFEST_TRAILER_SIZE; ++i)
            Sealed[uSize - MANIFEST_TRAILER_SIZE + i] = (unsigned char)(uCrc >> (8 * i));
        CheckManifest(Sealed.data(), Sealed.size());
    }
    return 0;
}
