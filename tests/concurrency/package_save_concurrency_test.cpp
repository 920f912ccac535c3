// The cache package's two-step save: the prepared part runs beside reads on
// other threads, as the file manager calls it (every other call under one
// lock), while the data file is compacted again and again.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IQZPackageSave.h"
#include "QZPackageExt.h"
#include "QZPlatform.h"
#include "TestPlatform.h"
#include "TestText.h"

namespace
{
const int ROUNDS = 30;
const int READERS = 3;

TEST(PackageSaveConcurrency, ReadsGoOnWhileASaveIsPrepared)
{
    XTestTempDir Dir("qzpacksave");
    IFilePackage* piPackage = CreateFilePackInterface();
    ASSERT_NE(piPackage, nullptr);
    ASSERT_TRUE(piPackage->OpenPackage(Widen(Dir.Path("package.idx")).c_str()));
    IQZPackageSave* piSave = nullptr;
    ASSERT_EQ(piPackage->QueryInterface(QZ_IID_PACKAGE_SAVE, (void**)&piSave), 0);
    const std::string strKept(4096, 'k');
    // Stamp 1 and these 4096 bytes never change during the test, so readers can compare against
    // them without further bookkeeping.
    ASSERT_TRUE(piPackage->WriteFileData(QZW("kept"), 1, strKept.data(), (unsigned int)strKept.size()));

    std::mutex Lock;
    std::atomic<int> bDone(0);
    std::atomic<int> nBadReads(0);
    std::vector<std::thread> Readers;
    for (int t = 0; t < READERS; ++t)
    {
        Readers.emplace_back([&] {
            std::string strBuffer(strKept.size(), '\0');
            while (!bDone)
            {
                // Held from the lookup to the stamp check, so that no write, removal or
                // SavePackage on the main thread comes between finding nIndex and using it.
                std::lock_guard<std::mutex> Guard(Lock);
                int nIndex = piPackage->FindFile(QZW("kept"));
                unsigned int uLength = 0;
                // The order matters: the length is compared before the read, because strBuffer
                // holds just 4096 bytes.
                if (nIndex < 0 || !piPackage->GetFileLength(&uLength, nIndex) || uLength != strKept.size() ||
                    piPackage->ReadFileData(&strBuffer[0], uLength, nIndex, 0) != uLength || strBuffer != strKept ||
                    piPackage->GetFileStamp(nIndex) != 1)
                    ++nBadReads;
            }
        });
    }
    // Each round leaves more dead than live bytes, so each save compacts.
    const std::string strDead(1280 * 1024, 'd');
    // Failures are counted, not asserted: a failing ASSERT returns at once, and destroying threads
    // that are still joinable ends the process.
    int nFailedSaves = 0;
    for (int i = 0; i < ROUNDS; ++i)
    {
        {
            // This scope drops the lock before PrepareSave, which lets the readers run beside it.
            std::lock_guard<std::mutex> Guard(Lock);
            // 1,310,720 bytes die here each round, against 4,096 live ones in "kept".
            piPackage->WriteFileData(QZW("dead"), (uint64_t)i, strDead.data(), (unsigned int)strDead.size());
            piPackage->RemoveFile(QZW("dead"));
        }
        if (!piSave->PrepareSave())
            ++nFailedSaves;
        std::lock_guard<std::mutex> Guard(Lock);
        if (!piPackage->SavePackage())
            ++nFailedSaves;
    }
    // Must come before the joins, since readers loop until they see it.
    bDone = 1;
    for (std::thread& Reader : Readers)
        Reader.join();
    EXPECT_EQ(nFailedSaves, 0);
    EXPECT_EQ(nBadReads, 0);
    EXPECT_FALSE(TestPathExists(Dir.Path("package.idx.1.dat")));
    // QueryInterface's reference is given back separately from the package's own, both before Dir
    // goes out of scope.
    piSave->Release();
    piPackage->Release();
}
}  // namespace
