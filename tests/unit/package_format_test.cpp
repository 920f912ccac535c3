// The bytes of the cache package on disk, field by field, at the offsets
// that docs/package-format.md gives: a package written through its
// interface, then its manifest and data file read as plain files.
#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QZPackageExt.h"
#include "QZPlatform.h"
#include "TestPlatform.h"
#include "PackageCommon.h"
#include "TestText.h"

namespace
{

// Writes packages through their interface and then checks the bytes of the files they leave. The
// helpers load a whole file, decode its little-endian fields and recompute its checksums, so the
// layout is checked without the package's own reader. CheckRecord and CheckBatch return the size
// they covered, which lets a test walk from one item to the next and compare the end with the
// file's size. Each test first reads the salt from the manifest of the newly opened package,
// because the checksums of record headers, the journal header and its batches all start with it.
typedef std::vector<unsigned char> XBytes;

// A file that cannot be opened gives an empty result, the same as a file of no bytes.
XBytes ReadWhole(const std::string& strPath)
{
    std::ifstream File(strPath, std::ios::binary);
    return XBytes(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// Reads a little-endian number of up to 8 bytes: the bytes 11 22 (hex) give 0x2211. A field past
// the end fails the test and reads as 0, so the caller can go on without touching memory outside
// the vector.
uint64_t Field(const XBytes& Bytes, size_t uOffset, size_t uSize)
{
    uint64_t u = 0;
    if (uOffset + uSize > Bytes.size())
    {
        ADD_FAILURE() << "field at " << uOffset << " of " << uSize << " bytes lies past " << Bytes.size();
        return 0;
    }
    for (size_t i = 0; i < uSize; ++i)
        u |= (uint64_t)Bytes[uOffset + i] << (8 * i);
    return u;
}

// A range past the end gives an empty string and no failure of its own; the caller's comparison
// with a non-empty text then fails.
std::string Text(const XBytes& Bytes, size_t uOffset, size_t uSize)
{
    if (uOffset + uSize > Bytes.size())
        return std::string();
    return std::string(Bytes.begin() + uOffset, Bytes.begin() + uOffset + uSize);
}

// A name as stored: UTF-16LE code units.
XBytes NameBytes(const XWString& strName)
{
    XBytes Bytes;
    for (QZWCHAR c : strName)
    {
        // Low byte first: U+4E2D is stored as 2D 4E.
        Bytes.push_back((unsigned char)c);
        Bytes.push_back((unsigned char)((uint16_t)c >> 8));
    }
    return Bytes;
}

// Checksum without the salt. The range is not checked here, so the caller must know that it lies
// inside Bytes.
unsigned int Crc(const XBytes& Bytes, size_t uOffset, size_t uSize)
{
    return QZ_CRC32(0, Bytes.data() + uOffset, (unsigned int)uSize);
}

struct XExpectedRecord
{
    XWString strName;
    // The tests expect 0 for a stored file, 1 for a removal, 2 for the reserved place of a
    // streamed file and 3 for its commit.
    uint16_t uFlags;
    std::string strContent;
    uint64_t uStamp;
    // Numbers the operations from 1 in a new package; a copy made by compaction carries 0 instead.
    uint64_t uSequence;
    // A reserved record's CRC field is 0, not that of its content.
    bool bReserved = false;
};

// Checks one record at uOffset of the data file; its size.
size_t CheckRecord(const XBytes& Data, size_t uOffset, uint64_t uSalt, const XExpectedRecord& Expected)
{
    XBytes Name = NameBytes(Expected.strName);
    EXPECT_EQ(Text(Data, uOffset + 0, 4), "QZRC");
    // Counts code units, not bytes: "d/first.bin" counts as 11 but takes 22 bytes.
    EXPECT_EQ(Field(Data, uOffset + 4, 2), Expected.strName.size());
    EXPECT_EQ(Field(Data, uOffset + 6, 2), Expected.uFlags);
    EXPECT_EQ(Field(Data, uOffset + 8, 4), Expected.strContent.size());
    EXPECT_EQ(Field(Data, uOffset + 12, 4),
              Expected.bReserved ? 0u : QZ_CRC32(0, Expected.strContent.data(), (unsigned int)Expected.strContent.size()));
    EXPECT_EQ(Field(Data, uOffset + 16, 8), Expected.uStamp);
    // A record states its own offset in the data file, so the same bytes at another place would
    // not pass.
    EXPECT_EQ(Field(Data, uOffset + 24, 8), uOffset);
    EXPECT_EQ(Field(Data, uOffset + 32, 8), Expected.uSequence);
    EXPECT_EQ(Field(Data, uOffset + 40, 4), 0u);
    // The iterators below need the whole record to be there. Returning the rest of the file stops
    // the caller's walk at the end of the data.
    if (uOffset + 48 + Name.size() + Expected.strContent.size() > Data.size())
    {
        ADD_FAILURE() << "record at " << uOffset << " runs past the data file";
        return Data.size() - uOffset;
    }
    // The header CRC covers the salt, bytes 0 to 43 and the name.
    XBytes Covered;
    // The salt goes in front as 8 bytes, lowest first, although the record itself does not store
    // it.
    for (int i = 0; i < 8; ++i)
        Covered.push_back((unsigned char)(uSalt >> (8 * i)));
    // Stops at 44, since the next 4 bytes hold the checksum being computed.
    Covered.insert(Covered.end(), Data.begin() + uOffset, Data.begin() + uOffset + 44);
    Covered.insert(Covered.end(), Name.begin(), Name.end());
    EXPECT_EQ(Field(Data, uOffset + 44, 4), Crc(Covered, 0, Covered.size()));
    EXPECT_EQ(XBytes(Data.begin() + uOffset + 48, Data.begin() + uOffset + 48 + Name.size()), Name);
    EXPECT_EQ(Text(Data, uOffset + 48 + Name.size(), Expected.strContent.size()), Expected.strContent);
    // The header, the name in bytes and the content: the first record of the first test takes 48 +
    // 22 + 13 = 83.
    return 48 + Name.size() + Expected.strContent.size();
}

// Serves both the manifest and the journal. For a removal in the journal the offset and stamp are
// 0 and the content is empty.
struct XExpectedEntry
{
    XWString strName;
    // Where the record's header starts, not its content. For a streamed file this is the reserved
    // record, not the commit that completes it.
    uint64_t uRecordOffset;
    uint64_t uStamp;
    std::string strContent;
};

// Checks the whole manifest against what it must say.
void CheckManifest(const XBytes& Manifest, uint64_t uGeneration, uint64_t uDataEnd, uint64_t uNextSequence,
                   const std::vector<XExpectedEntry>& Entries)
{
    // A manifest without entries is the shortest: a 64-byte header and a 4-byte checksum.
    ASSERT_GE(Manifest.size(), 68u);
    EXPECT_EQ(Text(Manifest, 0, 8), "QZPAKIDX");
    EXPECT_EQ(Field(Manifest, 8, 4), 1u);
    EXPECT_EQ(Field(Manifest, 12, 4), Entries.size());
    // The salt. Its value cannot be predicted here, so only zero is ruled out; the tests take the
    // real value from this field.
    EXPECT_NE(Field(Manifest, 16, 8), 0u);
    EXPECT_EQ(Field(Manifest, 24, 8), uGeneration);
    EXPECT_EQ(Field(Manifest, 32, 8), uDataEnd);
    EXPECT_EQ(Field(Manifest, 40, 8), uNextSequence);
    EXPECT_EQ(Field(Manifest, 48, 8), 0u);
    EXPECT_EQ(Field(Manifest, 56, 8), 0u);
    size_t uPos = 64;
    for (const XExpectedEntry& Entry : Entries)
    {
        SCOPED_TRACE(Narrow(Entry.strName));
        XBytes Name = NameBytes(Entry.strName);
        EXPECT_EQ(Field(Manifest, uPos + 0, 8), Entry.uRecordOffset);
        EXPECT_EQ(Field(Manifest, uPos + 8, 8), Entry.uStamp);
        EXPECT_EQ(Field(Manifest, uPos + 16, 4), Entry.strContent.size());
        EXPECT_EQ(Field(Manifest, uPos + 20, 4),
                  QZ_CRC32(0, Entry.strContent.data(), (unsigned int)Entry.strContent.size()));
        EXPECT_EQ(Field(Manifest, uPos + 24, 2), Entry.strName.size());
        // Must hold before the name is compared, as the iterators would otherwise leave the
        // buffer.
        ASSERT_LE(uPos + 26 + Name.size(), Manifest.size());
        EXPECT_EQ(XBytes(Manifest.begin() + uPos + 26, Manifest.begin() + uPos + 26 + Name.size()), Name);
        // An entry is 26 fixed bytes and its name, so "kept" takes 26 + 8 = 34.
        uPos += 26 + Name.size();
    }
    // Only the checksum may follow the last entry; surplus bytes fail here.
    ASSERT_EQ(uPos + 4, Manifest.size());
    // Unlike the record and journal checksums, this one has no salt put in front; the salt is
    // already among the header bytes it covers.
    EXPECT_EQ(Field(Manifest, uPos, 4), Crc(Manifest, 0, uPos));
}

// Puts the 8 salt bytes before the range, as CheckRecord does for a header. The range must lie
// inside Bytes.
uint32_t SaltedCrc(uint64_t uSalt, const XBytes& Bytes, size_t uOffset, size_t uSize)
{
    XBytes Covered;
    for (int i = 0; i < 8; ++i)
        Covered.push_back((unsigned char)(uSalt >> (8 * i)));
    Covered.insert(Covered.end(), Bytes.begin() + uOffset, Bytes.begin() + uOffset + uSize);
    return Crc(Covered, 0, Covered.size());
}

// Checks the journal's header against the manifest it extends.
void CheckJournalHeader(const XBytes& Journal, const XBytes& Manifest, uint64_t uSalt)
{
    ASSERT_GE(Journal.size(), 48u);
    ASSERT_GE(Manifest.size(), 68u);
    EXPECT_EQ(Text(Journal, 0, 8), "QZPAKJNL");
    EXPECT_EQ(Field(Journal, 8, 4), 1u);
    // The journal repeats the manifest's closing checksum, and below it the generation and next
    // sequence number, which ties it to that one manifest.
    EXPECT_EQ(Field(Journal, 12, 4), Field(Manifest, Manifest.size() - 4, 4));
    EXPECT_EQ(Field(Journal, 16, 8), uSalt);
    EXPECT_EQ(Field(Journal, 24, 8), Field(Manifest, 24, 8));
    EXPECT_EQ(Field(Journal, 32, 8), Field(Manifest, 40, 8));
    EXPECT_EQ(Field(Journal, 40, 4), 0u);
    EXPECT_EQ(Field(Journal, 44, 4), SaltedCrc(uSalt, Journal, 0, 44));
}

struct XExpectedChange
{
    uint16_t uKind;  // 0 stored, 1 removed
    XExpectedEntry Entry;
};

// Checks one batch at uOffset of the journal; its size.
size_t CheckBatch(const XBytes& Journal, size_t uOffset, uint64_t uSalt, uint64_t uFirst, uint64_t uNext,
                  uint64_t uDataEnd, const std::vector<XExpectedChange>& Changes)
{
    EXPECT_EQ(Text(Journal, uOffset, 4), "QZJB");
    // Comes from the file itself, so it is not used as a bound until the checks after the loop
    // have compared it with the changes and the journal's length.
    size_t uSize = (size_t)Field(Journal, uOffset + 4, 4);
    EXPECT_EQ(Field(Journal, uOffset + 8, 4), Changes.size());
    EXPECT_EQ(Field(Journal, uOffset + 12, 4), 0u);
    // The batch covers the sequence numbers from uFirst up to, but not including, uNext. The next
    // batch starts where this one ends: 1 to 6, then 6 to 7.
    EXPECT_EQ(Field(Journal, uOffset + 16, 8), uFirst);
    EXPECT_EQ(Field(Journal, uOffset + 24, 8), uNext);
    EXPECT_EQ(Field(Journal, uOffset + 32, 8), uDataEnd);
    size_t uPos = uOffset + 40;
    for (const XExpectedChange& Change : Changes)
    {
        SCOPED_TRACE(Narrow(Change.Entry.strName));
        XBytes Name = NameBytes(Change.Entry.strName);
        // A change is this 2-byte kind followed by the same 26 fixed bytes and name as a manifest
        // entry, hence the 28 below.
        EXPECT_EQ(Field(Journal, uPos, 2), Change.uKind);
        EXPECT_EQ(Field(Journal, uPos + 2 + 0, 8), Change.Entry.uRecordOffset);
        EXPECT_EQ(Field(Journal, uPos + 2 + 8, 8), Change.Entry.uStamp);
        EXPECT_EQ(Field(Journal, uPos + 2 + 16, 4), Change.Entry.strContent.size());
        EXPECT_EQ(Field(Journal, uPos + 2 + 20, 4),
                  Change.uKind ? 0u
                               : QZ_CRC32(0, Change.Entry.strContent.data(), (unsigned int)Change.Entry.strContent.size()));
        EXPECT_EQ(Field(Journal, uPos + 2 + 24, 2), Change.Entry.strName.size());
        // Leaves before the name is read past the end; the returned rest keeps the caller's
        // position at the journal's end.
        if (uPos + 28 + Name.size() > Journal.size())
        {
            ADD_FAILURE() << "change runs past the journal";
            return Journal.size() - uOffset;
        }
        EXPECT_EQ(XBytes(Journal.begin() + uPos + 28, Journal.begin() + uPos + 28 + Name.size()), Name);
        uPos += 28 + Name.size();
    }
    // The stored size includes the batch's own 4-byte checksum.
    EXPECT_EQ(uPos + 4, uOffset + uSize);
    // A batch has at least 40 bytes of header and 4 of checksum. Below that, or past the journal's
    // end, the range for the checksum would be invalid.
    if (uOffset + uSize > Journal.size() || uSize < 44)
    {
        ADD_FAILURE() << "batch at " << uOffset << " runs past the journal";
        return Journal.size() - uOffset;
    }
    EXPECT_EQ(Field(Journal, uOffset + uSize - 4, 4), SaltedCrc(uSalt, Journal, uOffset, uSize - 4));
    return uSize;
}

// Returns what WriteFileData returns, which is nonzero on success.
int Write(IFilePackage* piPackage, const XWString& strName, uint64_t uStamp, const std::string& strContent)
{
    return piPackage->WriteFileData(strName.c_str(), uStamp, strContent.data(), (unsigned int)strContent.size());
}

}  // namespace

TEST(PackageFormatTest, ManifestAndRecordsLieAtTheDocumentedOffsets)
{
    XTestTempDir Dir("qzpackfmt");
    std::string strPath = Dir.Path("package.idx");
    std::string strData = Dir.Path("package.idx.1.dat");
    const XWString strFirst = QZW("d/first.bin");
    const XWString strSecond = QZW("\u4e2d\u6587/x");  // beyond ASCII: both bytes of a unit
    // Eight different bytes, so a stamp stored in the wrong byte order or cut short cannot pass.
    const uint64_t uBigStamp = 0x8877665544332211ull;
    IFilePackage* piPackage = CreateFilePackInterface();
    ASSERT_TRUE(piPackage);
    ASSERT_TRUE(piPackage->OpenPackage(Widen(strPath).c_str()));

    // A new package: a manifest of no entries over an empty data file.
    CheckManifest(ReadWhole(strPath), 1, 0, 1, {});
    EXPECT_TRUE(ReadWhole(strData).empty());
    // Stays valid for the whole test: the saves below go to the journal and leave the manifest as
    // it is.
    uint64_t uSalt = Field(ReadWhole(strPath), 16, 8);

    ASSERT_TRUE(Write(piPackage, strFirst, 7, "first content"));
    ASSERT_TRUE(Write(piPackage, strSecond, uBigStamp, ""));
    // Replacing appends a third record and leaves the first one in the file. The removal below
    // appends one too, so five operations give the sequence numbers 1 to 5.
    ASSERT_TRUE(Write(piPackage, strFirst, 9, "replaced"));
    ASSERT_TRUE(piPackage->RemoveFile(strSecond.c_str()));
    ASSERT_TRUE(Write(piPackage, QZW("z"), 1, "zz"));
    ASSERT_TRUE(piPackage->SavePackage());

    XBytes Data = ReadWhole(strData);
    XExpectedRecord Records[] = {
        {strFirst, 0, "first content", 7, 1}, {strSecond, 0, "", uBigStamp, 2}, {strFirst, 0, "replaced", 9, 3},
        {strSecond, 1, "", 0, 4},             {QZW("z"), 0, "zz", 1, 5},
    };
    std::vector<size_t> Offsets;
    size_t uPos = 0;
    for (const XExpectedRecord& Record : Records)
    {
        SCOPED_TRACE(testing::Message() << "record " << Record.uSequence);
        // Noted before uPos moves on, so that Offsets[2] and Offsets[4] are the starts of the
        // records that the journal must name.
        Offsets.push_back(uPos);
        uPos += CheckRecord(Data, uPos, uSalt, Record);
    }
    EXPECT_EQ(uPos, Data.size());

    // The save appended its changes to the journal: removals first, then
    // what is stored, in package-index order (a replaced file keeps its
    // place). The manifest is still the one of the new package.
    XBytes Manifest = ReadWhole(strPath);
    CheckManifest(Manifest, 1, 0, 1, {});
    XBytes Journal = ReadWhole(Dir.Path("package.idx.journal"));
    CheckJournalHeader(Journal, Manifest, uSalt);
    // Starts behind the 48-byte journal header. The changes take 36, 50 and 30 bytes, so the batch
    // is 40 + 116 + 4 = 160 long and uEnd is 208.
    size_t uEnd = 48 + CheckBatch(Journal, 48, uSalt, 1, 6, Data.size(),
                                  {{1, {strSecond, 0, 0, ""}},
                                   {0, {strFirst, Offsets[2], 9, "replaced"}},
                                   {0, {QZW("z"), Offsets[4], 1, "zz"}}});
    EXPECT_EQ(uEnd, Journal.size());

    // The next save appends a batch that goes on from the last.
    ASSERT_TRUE(Write(piPackage, QZW("y"), 2, "y"));
    ASSERT_TRUE(piPackage->SavePackage());
    Journal = ReadWhole(Dir.Path("package.idx.journal"));
    // Data was read before this write, so its size is the offset of the new record; the data end
    // lies 51 bytes further, for the header, one code unit and one byte of content.
    EXPECT_EQ(uEnd + CheckBatch(Journal, uEnd, uSalt, 6, 7, Data.size() + 48 + 2 + 1,
                                {{0, {QZW("y"), Data.size(), 2, "y"}}}),
              Journal.size());
    EXPECT_EQ(ReadWhole(strPath), Manifest);
    piPackage->Release();
}

TEST(PackageFormatTest, CompactionWritesTheStoredFilesAfreshWithSequenceZero)
{
    XTestTempDir Dir("qzpackfmt");
    std::string strPath = Dir.Path("package.idx");
    // At 1.5 MiB, this file alone makes enough dead space for the save to compact once it is
    // removed.
    std::string strBig(1536 * 1024, 'b');
    IFilePackage* piPackage = CreateFilePackInterface();
    ASSERT_TRUE(piPackage);
    ASSERT_TRUE(piPackage->OpenPackage(Widen(strPath).c_str()));
    uint64_t uSalt = Field(ReadWhole(strPath), 16, 8);
    ASSERT_TRUE(Write(piPackage, QZW("kept"), 3, "kept content"));
    ASSERT_TRUE(Write(piPackage, QZW("big"), 4, strBig));
    ASSERT_TRUE(piPackage->RemoveFile(QZW("big")));
    // Three writes and a removal use up the sequence numbers 1 to 4, which is why the manifest
    // below must give 5 as the next.
    ASSERT_TRUE(Write(piPackage, QZW("last"), 5, "last"));
    ASSERT_TRUE(piPackage->SavePackage());

    // More than half dead and over 1 MiB: generation 2 holds the copies.
    EXPECT_FALSE(TestPathExists(Dir.Path("package.idx.1.dat")));
    XBytes Data = ReadWhole(Dir.Path("package.idx.2.dat"));
    // The copies keep their stamps and the package's salt, but lie in a new place with sequence 0.
    // The first is 48 + 8 + 12 = 68 bytes long, so the second starts at 68.
    size_t uSecond = CheckRecord(Data, 0, uSalt, {QZW("kept"), 0, "kept content", 3, 0});
    size_t uEnd = uSecond + CheckRecord(Data, uSecond, uSalt, {QZW("last"), 0, "last", 5, 0});
    EXPECT_EQ(uEnd, Data.size());
    // The sequence goes on from the records of the first generation.
    CheckManifest(ReadWhole(strPath), 2, Data.size(), 5,
                  {{QZW("kept"), 0, 3, "kept content"}, {QZW("last"), uSecond, 5, "last"}});

    // The next record follows the copies with the next sequence number.
    ASSERT_TRUE(Write(piPackage, QZW("after"), 6, "after"));
    ASSERT_TRUE(piPackage->SavePackage());
    Data = ReadWhole(Dir.Path("package.idx.2.dat"));
    EXPECT_EQ(uEnd + CheckRecord(Data, uEnd, uSalt, {QZW("after"), 0, "after", 6, 5}), Data.size());
    piPackage->Release();
}

TEST(PackageFormatTest, StreamedFileIsAReservedRecordThatACommitRecordNames)
{
    XTestTempDir Dir("qzpackfmt");
    std::string strPath = Dir.Path("package.idx");
    std::string strContent = "written in three pieces";
    IFilePackage* piPackage = CreateFilePackInterface();
    ASSERT_TRUE(piPackage);
    ASSERT_TRUE(piPackage->OpenPackage(Widen(strPath).c_str()));
    uint64_t uSalt = Field(ReadWhole(strPath), 16, 8);
    IFilePackageStream* piStreams = nullptr;
    // A successful query adds a reference, so both interfaces are released at the end.
    ASSERT_EQ(piPackage->QueryInterface(IID_IFilePackageStream, (void**)&piStreams), 0);
    ASSERT_TRUE(Write(piPackage, QZW("a"), 1, "a"));

    // The place takes its sequence number, 2, here and not at the commit; the write of "b" gets 3
    // and the commit 4.
    int nStream = piStreams->BeginFile(QZW("s/x"), 0x55, (unsigned int)strContent.size());
    ASSERT_NE(nStream, 0);
    // The data file holds the place's header and name; its content takes
    // space only as it comes.
    size_t uReserved = 48 + 2 + 1;
    EXPECT_EQ(ReadWhole(Dir.Path("package.idx.1.dat")).size(), uReserved + 48 + 6);
    ASSERT_TRUE(piStreams->AppendFileData(nStream, strContent.data(), 7));
    // Written while the stream is open, this record goes behind the full 23 bytes reserved: the
    // place starts at 51 and takes 48 + 6 + 23 = 77, so "b" lies at 128.
    ASSERT_TRUE(Write(piPackage, QZW("b"), 2, "between"));
    ASSERT_TRUE(piStreams->AppendFileData(nStream, strContent.data() + 7, 10));
    ASSERT_TRUE(piStreams->AppendFileData(nStream, strContent.data() + 17, (unsigned int)strContent.size() - 17));
    ASSERT_TRUE(piStreams->CommitFile(nStream));
    ASSERT_TRUE(piPackage->SavePackage());

    XBytes Data = ReadWhole(Dir.Path("package.idx.1.dat"));
    size_t uPos = CheckRecord(Data, 0, uSalt, {QZW("a"), 0, "a", 1, 1});
    ASSERT_EQ(uPos, uReserved);
    // Flag 2 with a checksum field of 0: the header was in the file before any content had come,
    // so the commit record carries the content's checksum.
    uPos += CheckRecord(Data, uPos, uSalt, {QZW("s/x"), 2, strContent, 0x55, 2, true});
    size_t uBetween = uPos;
    uPos += CheckRecord(Data, uPos, uSalt, {QZW("b"), 0, "between", 2, 3});
    // The commit's content: the reserved record's offset, then the CRC of
    // the file.
    std::string strCommit;
    // Eight bytes of offset and four of checksum, both lowest byte first, make the commit's
    // content 12 bytes long.
    for (int i = 0; i < 8; ++i)
        strCommit.push_back((char)((uint64_t)uReserved >> (8 * i)));
    unsigned int uCrc = QZ_CRC32(0, strContent.data(), (unsigned int)strContent.size());
    for (int i = 0; i < 4; ++i)
        strCommit.push_back((char)(uCrc >> (8 * i)));
    uPos += CheckRecord(Data, uPos, uSalt, {QZW("s/x"), 3, strCommit, 0x55, 4});
    EXPECT_EQ(uPos, Data.size());
    // The save's batch names the reserved record; the manifest is still the
    // one of the new package.
    XBytes Manifest = ReadWhole(strPath);
    CheckManifest(Manifest, 1, 0, 1, {});
    XBytes Journal = ReadWhole(Dir.Path("package.idx.journal"));
    CheckJournalHeader(Journal, Manifest, uSalt);
    // "s/x" comes after "b" although its place lies before it in the data file, because it was
    // stored only at the commit.
    EXPECT_EQ(48 + CheckBatch(Journal, 48, uSalt, 1, 5, Data.size(),
                              {{0, {QZW("a"), 0, 1, "a"}},
                               {0, {QZW("b"), uBetween, 2, "between"}},
                               {0, {QZW("s/x"), uReserved, 0x55, strContent}}}),
              Journal.size());
    piStreams->Release();
    piPackage->Release();
}
