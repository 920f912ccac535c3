// What a crash or damage left behind the cache package: the records after
// the last save, read back, checked and replayed; the files a save or
// compaction left half made; and a package that fails its own checks, set
// aside.
#include "FilePackage.h"

#include <errno.h>

#include <string>

#include "XOsErrno.h"
#include "XWideString.h"

namespace
{

// Sets of damaged files kept beside the package, the newest ones.
const unsigned long PACKAGE_DAMAGED_KEPT = 3;

struct XFolderNames
{
    std::vector<XWString> Names;
};

void CollectFolderName(const QZWCHAR* pszName, void* pvContext)
{
    ((XFolderNames*)pvContext)->Names.push_back(pszName);
}

// The number of a set put aside, "<n>" or "<n>.<rest>" after the prefix; 0
// when the name is none of them.
unsigned long SetAsideNumber(const XWString& strName, const XWString& strPrefix)
{
    unsigned long ulNumber = 0;
    size_t i = strPrefix.size();
    if (strName.compare(0, strPrefix.size(), strPrefix) != 0 || i >= strName.size())
        return 0;
    for (; i < strName.size() && strName[i] >= '0' && strName[i] <= '9' && ulNumber < 100000000; ++i)
        ulNumber = ulNumber * 10 + (unsigned long)(strName[i] - '0');
    if (i < strName.size() && strName[i] != '.')
        return 0;
    return ulNumber;
}

// 1 for a file of the live package: its manifest, journal, temporary
// manifest or a data file "<gen>.dat".
int IsPackageSuffix(const XWString& strSuffix)
{
    if (strSuffix.empty() || strSuffix == QZW(".tmp") || strSuffix == QZW(".journal"))
        return 1;
    if (strSuffix.size() < 6 || strSuffix[0] != '.' || strSuffix.compare(strSuffix.size() - 4, 4, QZW(".dat")) != 0)
        return 0;
    for (size_t i = 1; i + 4 < strSuffix.size(); ++i)
        if (strSuffix[i] < '0' || strSuffix[i] > '9')
            return 0;
    return 1;
}
}  // namespace

// Every read comes only after the checks that the bytes read before it
// allow, so that a record that fails them costs no more reads.
int XFilePackage::ReadVerifiedRecord(uint64_t uOffset, const XRecordExpected& Expected, XRecordHeader* pHeader,
                                     XWString* pstrName, std::vector<unsigned char>* pBuffer)
{
    unsigned char byHeader[RECORD_HEADER_SIZE];
    size_t uRead = 0;
    if (uOffset > Expected.uEnd || Expected.uEnd - uOffset < RECORD_HEADER_SIZE)
        return 0;
    if (!m_Io.ReadAt(m_hData, byHeader, sizeof(byHeader), uOffset, &uRead))
        return -1;
    if (uRead != sizeof(byHeader) || !DecodeRecordHeader(byHeader, pHeader) || pHeader->uOffset != uOffset ||
        (Expected.uSequence && pHeader->uSequence != *Expected.uSequence) ||
        (Expected.uFlags && pHeader->uFlags != *Expected.uFlags) ||
        Expected.uEnd - uOffset < RecordSize(pHeader->uNameLength, pHeader->uLength))
        return 0;
    pBuffer->resize(2 * (size_t)pHeader->uNameLength);
    if (!m_Io.ReadAt(m_hData, pBuffer->data(), pBuffer->size(), uOffset + RECORD_OFFSET_NAME, &uRead))
        return -1;
    if (uRead != pBuffer->size() ||
        !RecordHeaderCrcMatches(m_uSalt, byHeader, pBuffer->data(), pHeader->uNameLength))
        return 0;
    DecodeName(pBuffer->data(), pHeader->uNameLength, pstrName);
    if (Expected.pstrKey && PackageNameKey(pstrName->data(), pstrName->size()) != *Expected.pstrKey)
        return 0;
    // No CRC of its own covers a reserved place's content.
    if (!Expected.uContentCrc && pHeader->uFlags == RECORD_FLAG_RESERVED)
        return 1;
    uint32_t uDataCrc = 0;
    uint64_t uDataPos = uOffset + RecordContentOffset(pHeader->uNameLength);
    uint32_t uLeft = pHeader->uLength;
    if (uLeft)
        pBuffer->resize(uLeft < COPY_CHUNK_SIZE ? uLeft : COPY_CHUNK_SIZE);
    while (uLeft)
    {
        size_t uPiece = uLeft < pBuffer->size() ? uLeft : pBuffer->size();
        if (!m_Io.ReadAt(m_hData, pBuffer->data(), uPiece, uDataPos, &uRead))
            return -1;
        if (uRead != uPiece)
            return 0;
        uDataCrc = PackageCrc32(uDataCrc, pBuffer->data(), uPiece);
        uDataPos += uPiece;
        uLeft -= (uint32_t)uPiece;
    }
    return uDataCrc == (Expected.uContentCrc ? *Expected.uContentCrc : pHeader->uCrc);
}

// Replays the complete records that follow the manifest's end, in order,
// and stops at the first one that is torn or was never written.
int XFilePackage::Recover(uint64_t uFileSize)
{
    int nResult = 0;
    uint64_t uPos = m_uAppendEnd;
    uint64_t uSequence = m_uNextSequence;
    int bRecovered = 0;
    // After the last record that changed something: reserved places behind
    // it belong to streams that never committed, and are cut.
    uint64_t uKeptEnd = uPos;
    uint64_t uKeptSequence = uSequence;
    std::vector<unsigned char> Buffer;
    XWString strName;
    XWString strReservedName;
    // The last record read, when it is a reserved place: at the end of the
    // file, the stream that filled it can go on.
    XRecordHeader Last = {};
    XWString strLastName;
    uint32_t uLastWritten = 0;
    int bLastReserved = 0;

    while (uFileSize - uPos >= RECORD_HEADER_SIZE)
    {
        XRecordHeader Header;
        XRecordExpected Next;
        Next.uEnd = uFileSize;
        Next.uSequence = uSequence;
        int nChecked = ReadVerifiedRecord(uPos, Next, &Header, &strName, &Buffer);
        if (nChecked < 0)
            goto Exit0;
        if (!nChecked)
        {
            // The place that ends the file, filled only in part.
            Next.uEnd = UINT64_MAX;
            Next.uFlags = RECORD_FLAG_RESERVED;
            nChecked = ReadVerifiedRecord(uPos, Next, &Header, &strName, &Buffer);
            if (nChecked < 0)
                goto Exit0;
            if (nChecked && uFileSize >= uPos + RecordContentOffset(Header.uNameLength))
            {
                Last = Header;
                strLastName = strName;
                uLastWritten = (uint32_t)(uFileSize - uPos - RecordContentOffset(Header.uNameLength));
                bLastReserved = 1;
            }
            break;
        }
        bLastReserved = 0;
        if (Header.uFlags == RECORD_FLAG_RESERVED)
        {
            // The place of a file being written: nothing until a commit.
            Last = Header;
            strLastName = strName;
            uLastWritten = Header.uLength;
            bLastReserved = 1;
            uPos += RecordSize(Header.uNameLength, Header.uLength);
            ++uSequence;
            continue;
        }
        XWString strKey = PackageNameKey(strName.data(), strName.size());
        if (Header.uFlags == RECORD_FLAG_REMOVED)
            DropEntry(strKey);
        else if (Header.uFlags == RECORD_FLAG_COMMITTED)
        {
            // Buffer holds the whole content of a record this small: the
            // reserved place that it stores, which lies before it under the
            // same name. Its content reached the disk only if it checks
            // out: the commit record may have, without it.
            uint64_t uReservedOffset = 0;
            uint32_t uFileCrc = 0;
            XRecordHeader Reserved;
            XRecordExpected Place;
            DecodeCommitContent(Buffer.data(), &uReservedOffset, &uFileCrc);
            Place.uEnd = uPos;
            Place.uFlags = RECORD_FLAG_RESERVED;
            Place.pstrKey = &strKey;
            Place.uContentCrc = uFileCrc;
            nChecked = ReadVerifiedRecord(uReservedOffset, Place, &Reserved, &strReservedName, &Buffer);
            if (nChecked < 0)
                goto Exit0;
            if (!nChecked)
                break;
            PutEntry(strName, std::move(strKey), Reserved.uStamp, Reserved.uLength, uFileCrc, uReservedOffset);
        }
        else
            PutEntry(strName, std::move(strKey), Header.uStamp, Header.uLength, Header.uCrc, uPos);
        uPos += RecordSize(Header.uNameLength, Header.uLength);
        ++uSequence;
        bRecovered = 1;
        uKeptEnd = uPos;
        uKeptSequence = uSequence;
    }
    // A place at the very end that holds some of its bytes, not all, stays
    // as an unfinished file that a later fetch resumes; every other place
    // behind the last change is cut, or lies dead before the one kept.
    if (bLastReserved && uLastWritten && uLastWritten < Last.uLength)
    {
        m_StreamWriter.Park(strLastName, Last.uStamp, Last.uLength, uLastWritten, Last.uOffset, Last.uSequence);
        uKeptEnd = Last.uOffset + RecordSize(Last.uNameLength, Last.uLength);
        uKeptSequence = Last.uSequence + 1;
    }
    m_uAppendEnd = uKeptEnd;
    m_uNextSequence = uKeptSequence;
    if (bRecovered)
        m_bDirty = 1;
    nResult = 1;
Exit0:
    return nResult;
}

// Left by a crash: a temporary manifest, the data file that a compaction
// was writing, or the one it had just replaced.
void XFilePackage::RemoveLeftovers()
{
    m_Io.Remove(SuffixPath(".tmp").c_str());
    m_Io.Remove(DataPath(m_uGeneration + 1).c_str());
    if (m_uGeneration > 1)
        m_Io.Remove(DataPath(m_uGeneration - 1).c_str());
}

int XFilePackage::FindOrphanData(const char** ppszDamage)
{
    XFolderNames Folder;
    XOS_FILE hFile = XOS_INVALID_FILE;
    uint64_t uSize = 0;
    int bManifestThere = 0;
    size_t uSlash = m_strPath.find_last_of(QZW("/\\"));
    XWString strFolder = uSlash == XWString::npos ? XWString() : m_strPath.substr(0, uSlash + 1);
    XWString strOwn = uSlash == XWString::npos ? m_strPath : m_strPath.substr(uSlash + 1);

    *ppszDamage = nullptr;
    if (!m_Io.ListFolderOf(m_strPath.c_str(), CollectFolderName, &Folder))
        return 0;
    for (const XWString& strName : Folder.Names)
        if (strName == strOwn)
            bManifestThere = 1;
    for (const XWString& strName : Folder.Names)
    {
        if (strName.compare(0, strOwn.size(), strOwn) != 0)
            continue;
        XWString strSuffix = strName.substr(strOwn.size());
        if (strSuffix.empty() || strSuffix == QZW(".tmp") || !IsPackageSuffix(strSuffix))
            continue;
        hFile = m_Io.Open((strFolder + strName).c_str(), XOS_FILE_READ);
        if (hFile == XOS_INVALID_FILE)
        {
            if (errno == ENOENT)
                continue;
            return 0;
        }
        int bSized = m_Io.GetSize(hFile, &uSize);
        {
            XOsErrnoKeeper Errno;
            m_Io.Close(hFile);
        }
        if (!bSized)
            return 0;
        if (uSize)
        {
            *ppszDamage = bManifestThere ? "manifest empty" : "manifest missing";
            return 1;
        }
    }
    return 1;
}

// Moves the files of a package that failed its own checks to the next
// numbered name beside it, "<P>.damaged.<n>" plus the suffix each had, and
// keeps the newest few of those sets. The lock file stays.
int XFilePackage::SetAside(const char* pszDamage)
{
    int nResult = 0;
    XFolderNames Folder;
    size_t uSlash = m_strPath.find_last_of(QZW("/\\"));
    XWString strFolder = uSlash == XWString::npos ? XWString() : m_strPath.substr(0, uSlash + 1);
    XWString strOwn = uSlash == XWString::npos ? m_strPath : m_strPath.substr(uSlash + 1);
    XWString strPrefix = strOwn + QZW(".damaged.");
    unsigned long ulLast = 0;
    unsigned long ulNew;
    XWString strSet;

    if (!m_Io.ListFolderOf(m_strPath.c_str(), CollectFolderName, &Folder))
        goto Exit0;
    for (const XWString& strName : Folder.Names)
    {
        unsigned long ulNumber = SetAsideNumber(strName, strPrefix);
        if (ulNumber > ulLast)
            ulLast = ulNumber;
    }
    ulNew = ulLast + 1;
    {
        std::string strNumber = std::to_string(ulNew);
        strSet = strPrefix + XWString(strNumber.begin(), strNumber.end());
    }
    for (const XWString& strName : Folder.Names)
    {
        unsigned long ulNumber = SetAsideNumber(strName, strPrefix);
        if (ulNumber && ulNumber + PACKAGE_DAMAGED_KEPT <= ulNew)
            m_Io.Remove((strFolder + strName).c_str());
    }
    for (const XWString& strName : Folder.Names)
    {
        if (strName.compare(0, strOwn.size(), strOwn) != 0)
            continue;
        XWString strSuffix = strName.substr(strOwn.size());
        if (!IsPackageSuffix(strSuffix))
            continue;
        if (strSuffix == QZW(".tmp"))
            m_Io.Remove((strFolder + strName).c_str());
        else if (!m_Io.Replace((strFolder + strName).c_str(), (strFolder + strSet + strSuffix).c_str()))
            goto Exit0;
    }
    if (!m_Io.SyncFolderOf(m_strPath.c_str()))
        goto Exit0;
    Log(LOG_WARNING, "cache package %ws damaged (%s): set aside as %ws%ws, starting empty", m_strPath.c_str(),
        pszDamage, strFolder.c_str(), strSet.c_str());
    nResult = 1;
Exit0:
    return nResult;
}
