// The reader handed to the host over one file of the package.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "FileMgrFixture.h"

namespace
{
// Exercises the IFileReader that the manager returns: size, position, seeking, stamp and reference
// count. SetUp stores three files, creates the manager and opens the ten bytes of data/a.dat as
// the shared m_piReader; some tests open further readers beside it. TearDown expects its Release
// to return 0, so a test has to balance its own AddRef calls or set the member to null after the
// last Release.
const char s_szContent[] = "0123456789";

class XPakFileReaderTest : public XFileMgrFixture
{
protected:
    void SetUp() override
    {
        XFileMgrFixture::SetUp();
        WriteIndex({{"data/a.dat", 7, 0}, {"wide.dat", 9, 0}, {"empty.dat", 3, 0}});
        StorePackageFiles({{"data/a.dat", 7, s_szContent},
                           {"wide.dat", (UINT64_C(0xABCD) << 32) | 9, "w"},
                           {"empty.dat", 3, ""}});
        ASSERT_EQ(CreateFileMgr(), 1);
        m_piReader = m_pFileMgr->CreateRemoteFileReader(QZW("data/a.dat"));
        ASSERT_NE(m_piReader, nullptr);
    }

    // The reader is released before the base class tears down the manager it came from. The null
    // check covers a SetUp that failed early and a test that released the reader itself.
    void TearDown() override
    {
        if (m_piReader)
        {
            EXPECT_EQ(m_piReader->Release(), 0u);
        }
        m_piReader = nullptr;
        XFileMgrFixture::TearDown();
    }

    // Reads into a buffer with eight spare bytes, all filled with '#'. Read(100) with six bytes
    // left gets a buffer of 108, returns 6, and the other 102 must still be '#'.
    std::string Read(unsigned int uCount)
    {
        std::string strBuffer(uCount + 8, '#');
        unsigned int uRead = m_piReader->Read(&strBuffer[0], uCount);
        EXPECT_LE(uRead, uCount);
        // Nothing beyond what was read is touched.
        EXPECT_EQ(strBuffer.substr(uRead), std::string(uCount + 8 - uRead, '#'));
        return strBuffer.substr(0, uRead);
    }

    IFileReader* m_piReader = nullptr;
};

TEST_F(XPakFileReaderTest, SizeAndReadsThatAdvance)
{
    unsigned int uSize = 0;
    EXPECT_TRUE(m_piReader->GetSize(&uSize));
    EXPECT_EQ(uSize, 10u);
    EXPECT_EQ(m_piReader->GetPosition(), 0u);

    // The reads go 4, then 6 of the 100 asked for, then 0 at the end; a short or empty read is no
    // error and the position stops at 10.
    EXPECT_EQ(Read(4), "0123");
    EXPECT_EQ(m_piReader->GetPosition(), 4u);
    EXPECT_EQ(Read(100), "456789");
    EXPECT_EQ(m_piReader->GetPosition(), 10u);
    EXPECT_EQ(Read(5), "");
    EXPECT_EQ(m_piReader->GetPosition(), 10u);
}

TEST_F(XPakFileReaderTest, Seek)
{
    // The cases share one reader and depend on their order: a failed seek must leave the position
    // of the case before it, here 10.
    struct XCase
    {
        unsigned int uTarget;
        int nExpected;
        unsigned int uPositionAfter;
    } Cases[] = {
        {3, 1, 3},
        {10, 1, 10},  // the length itself is a valid position
        {11, 0, 10},  // one further fails and keeps the position
        {0xFFFFFFFFu, 0, 10},
        {0, 1, 0},
    };
    for (const XCase& Case : Cases)
    {
        EXPECT_EQ(m_piReader->Seek(Case.uTarget), Case.nExpected) << Case.uTarget;
        EXPECT_EQ(m_piReader->GetPosition(), Case.uPositionAfter) << Case.uTarget;
    }
    ASSERT_EQ(m_piReader->Seek(7), 1);
    EXPECT_EQ(Read(2), "78");
}

// A stored file of length zero still gives a reader and not null, and 0 is its only valid
// position.
TEST_F(XPakFileReaderTest, EmptyFile)
{
    IFileReader* piEmpty = m_pFileMgr->CreateRemoteFileReader(QZW("empty.dat"));
    ASSERT_NE(piEmpty, nullptr);
    // The odd start value proves that GetSize really writes the 0.
    unsigned int uSize = 99;
    EXPECT_TRUE(piEmpty->GetSize(&uSize));
    EXPECT_EQ(uSize, 0u);
    EXPECT_EQ(piEmpty->Seek(0), 1);
    EXPECT_EQ(piEmpty->Seek(1), 0);
    EXPECT_EQ(piEmpty->Release(), 0u);
}

TEST_F(XPakFileReaderTest, QueryInterfaceFailsForEveryIdentifier)
{
    const GUID Ids[] = {
        {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},  // IUnknown
        {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const GUID& Id : Ids)
    {
        // The pointer holds its own address, a value that is neither null nor an interface, so
        // either kind of write would show.
        void* pvOut = &pvOut;
        // A failed HRESULT is negative.
        EXPECT_LT(m_piReader->QueryInterface(Id, &pvOut), 0);
        EXPECT_EQ(pvOut, (void*)&pvOut) << "out pointer written";
    }
}

TEST_F(XPakFileReaderTest, StampOfAFileThisSystemStored)
{
    ASSERT_TRUE(m_pFileMgr->WriteCachePackageFile(QZW("data/a.dat"), (uint64_t)7, s_szContent, 10));
    // A new reader is opened after the write, so the stamp comes from the file as just stored.
    IFileReader* piReader = m_pFileMgr->CreateRemoteFileReader(QZW("data/a.dat"));
    ASSERT_NE(piReader, nullptr);
    EXPECT_EQ(piReader->GetStamp(), UINT64_C(7));
    EXPECT_EQ(piReader->Release(), 0u);
}

TEST_F(XPakFileReaderTest, StampKeepsItsHighHalf)
{
    IFileReader* piReader = m_pFileMgr->CreateRemoteFileReader(QZW("wide.dat"));
    ASSERT_NE(piReader, nullptr);
    // The low half, 9, is what makes the file available, yet the reader reports all 64 bits.
    EXPECT_EQ(piReader->GetStamp(), (UINT64_C(0xABCD) << 32) | 9);
    EXPECT_EQ(piReader->Release(), 0u);
}

TEST_F(XPakFileReaderTest, ReferenceCount)
{
    EXPECT_EQ(m_piReader->AddRef(), 2u);
    EXPECT_EQ(m_piReader->AddRef(), 3u);
    EXPECT_EQ(m_piReader->Release(), 2u);
    EXPECT_EQ(m_piReader->Release(), 1u);
    // The last Release frees the reader (the leak checker watches this).
    EXPECT_EQ(m_piReader->Release(), 0u);
    // Keeps TearDown from calling Release on a freed object.
    m_piReader = nullptr;
}

TEST_F(XPakFileReaderTest, AskedForWithBackslashes)
{
    IFileReader* piReader = m_pFileMgr->CreateRemoteFileReader(QZW("data\\a.dat"));
    ASSERT_NE(piReader, nullptr);
    char szBuffer[16] = {0};
    EXPECT_EQ(piReader->Read(szBuffer, sizeof(szBuffer)), 10u);
    EXPECT_STREQ(szBuffer, s_szContent);
    EXPECT_EQ(piReader->Release(), 0u);
    // The name was found in its normalised form, so no miss was recorded under either spelling.
    EXPECT_TRUE(RequestedFiles().empty());
}

TEST_F(XPakFileReaderTest, ReadersAreIndependent)
{
    IFileReader* piOther = m_pFileMgr->CreateRemoteFileReader(QZW("data/a.dat"));
    ASSERT_NE(piOther, nullptr);
    ASSERT_NE(piOther, m_piReader);
    EXPECT_EQ(Read(3), "012");
    char szBuffer[4] = {0};
    // The other reader starts at 0 although the first already stands at 3, and its read must not
    // move the first.
    EXPECT_EQ(piOther->Read(szBuffer, 2), 2u);
    EXPECT_EQ(std::string(szBuffer), "01");
    EXPECT_EQ(m_piReader->GetPosition(), 3u);
    EXPECT_EQ(piOther->Release(), 0u);
}
}  // namespace
