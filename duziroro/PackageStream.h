// The package's IFilePackageStream: files written in pieces. Each stream
// owns a reserved record at the end of the data file (its place, sized for
// the whole file); appends fill it, and a commit record names it once the
// file is whole. The record writing itself is the package's.
#ifndef QZ_PACKAGE_STREAM_H
#define QZ_PACKAGE_STREAM_H

#include <stdint.h>

#include <map>
#include <utility>
#include <vector>

#include "QZPackageExt.h"
#include "QZTypes.h"

class XFilePackage;

class XPackageStreamWriter final : public IFilePackageStream
{
public:
    explicit XPackageStreamWriter(XFilePackage* pPackage);

    // The package's identity and reference count.
    HRESULT QZ_STDCALL QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG QZ_STDCALL AddRef() override;
    ULONG QZ_STDCALL Release() override;

    int QZ_STDCALL BeginFile(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int uLength) override;
    int QZ_STDCALL AppendFileData(int nStream, const void* pvData, unsigned int uSize) override;
    int QZ_STDCALL GetFileCrc(int nStream, unsigned int* puCrc) override;
    int QZ_STDCALL CommitFile(int nStream) override;
    int QZ_STDCALL AbortFile(int nStream) override;
    int QZ_STDCALL ParkFile(int nStream) override;
    int QZ_STDCALL ResumeFile(const QZWCHAR* pszFileName, uint64_t uStamp, unsigned int* puLength,
                              unsigned int* puWritten) override;
    int QZ_STDCALL CatchUpCrc(int nStream, unsigned int uMaxBytes, int* pbDone) override;

    // Places not yet filled, of open and of unfinished streams.
    int HasOpenStreams() const { return !m_Streams.empty(); }
    // A compaction would move every stored file, but not the reserved
    // places of open streams; it drops the unfinished ones.
    int HasActiveStreams() const;
    // What the places of unfinished streams take: not dead space, since a
    // later fetch fills them.
    uint64_t UnfinishedBytes() const;
    // A place found at open, of a stream that never committed, holding its
    // first uWritten bytes.
    int Park(const XWString& strName, uint64_t uStamp, uint32_t uLength, uint32_t uWritten, uint64_t uRecordOffset,
             uint64_t uSequence);
    // The data file that held the unfinished places is gone.
    void DropParked();
    // The open stream whose place ends at uEnd: its record's offset and
    // sequence.
    int PlaceEndingAt(uint64_t uEnd, uint64_t* puOffset, uint64_t* puSequence) const;
    // Ends the open streams whose places lie at the end, giving their room
    // back; 1 when there were any.
    int EndTrailing();
    // Where every place lies, of open and unfinished streams: [start, end).
    void Places(std::vector<std::pair<uint64_t, uint64_t>>* pPlaces) const;
    // The package closed: its data file, and every place in it, is gone.
    void Forget() { m_Streams.clear(); }

private:
    XPackageStreamWriter(const XPackageStreamWriter&);
    XPackageStreamWriter& operator=(const XPackageStreamWriter&);

    struct XStream
    {
        XWString strName;
        uint64_t uStamp;
        uint32_t uLength;
        uint32_t uWritten;
        uint32_t uCrc;            // of the first uCrcBytes bytes written
        uint32_t uCrcBytes;       // uWritten, or fewer while a resumed one catches up
        uint64_t uRecordOffset;   // of the reserved record
        uint64_t uSequence;       // of the reserved record
        int bParked;              // unfinished: no handle given out
    };

    XStream* Find(int nStream);
    // Gives the place back and forgets the stream; keeps errno.
    void End(int nStream);
    // Ends the unfinished streams of the name.
    void DropUnfinished(const XWString& strKey);

    XFilePackage* m_pPackage;
    std::map<int, XStream> m_Streams;
    int m_nLastHandle;
};

#endif
