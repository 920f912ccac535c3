// One download in flight: the file's name and index block (looked up once,
// when it starts), its HTTP client, and the body's way into the cache
// package. It is the client's body sink: a body too large for the client's
// buffer streams into the package piece by piece; any other is written
// whole once it has arrived. Either way it is stored only when its CRC32
// matches the block's.
#ifndef DOWNLOAD_H
#define DOWNLOAD_H

#include "FileIndex.h"
#include "HttpClient.h"

class XCachePackage;

// What one step of a resumed body's catch-up reads back of the bytes kept:
// one package call, and one step a pass.
constexpr unsigned int RESUME_CRC_STEP_BYTES = 256 * 1024;

class XDownload final : public IHttpBodySink
{
public:
    // Owns pHttpClient; bodies stream when the package offers streams.
    XDownload(XHttpClient* pHttpClient, const XIndexBlock* pBlock, XCachePackage* pPackage);
    ~XDownload();

    XHttpClient* GetClient() const { return m_pHttpClient; }
    const XWString& GetFileName() const { return m_pHttpClient->m_strFileName; }
    const XIndexBlock* GetBlock() const { return m_pBlock; }
    // A game's miss: it receives first, and the fill waits while it is out.
    int IsMiss() const { return m_bMiss; }
    void SetMiss() { m_bMiss = 1; }

    // The CRC32 of the body that arrived; 0 when it cannot be read.
    int GetBodyCrc(unsigned int* puCrc);
    // Stores the body in the package with the block's stamp.
    int StoreBody();
    // Drops a body that will not be stored.
    void DropBody();
    // The body that an earlier run left is being read back for its CRC:
    // no attempt starts until that is done.
    int IsCatchingUp() const { return m_bCatchingUp; }
    // Reads back the next RESUME_CRC_STEP_BYTES of it; 1 once the first
    // attempt may start (asking for the rest, or, when the bytes could not
    // be read, for the whole).
    int CatchUpStep();

    int BeginBody(XHttpClient* pClient, unsigned int uLength) override;
    int WriteBody(XHttpClient* pClient, const unsigned char* pbyData, unsigned int uSize) override;
    void AbortBody(XHttpClient* pClient) override;
    int ResumeBody(XHttpClient* pClient, unsigned int uFrom) override;

private:
    XHttpClient* m_pHttpClient;
    const XIndexBlock* m_pBlock;
    XCachePackage* m_pPackage;
    // The package's stream of the body, 0 for none.
    int m_nStream;
    int m_bMiss;
    // The stream went on in a later attempt; a wrong CRC of such a body
    // has it fetched whole once.
    int m_bResumed;
    int m_bRefetched;
    // A body left by an earlier run: its CRC is read back in steps, then
    // the first attempt asks for the rest of its m_uKeptTotal bytes.
    int m_bCatchingUp;
    unsigned int m_uKeptBytes;
    unsigned int m_uKeptTotal;

    // 1 when the whole body is there and may be stored: a resumed one with
    // a wrong CRC is dropped, and the next attempt fetches it whole.
    int CheckResumedBody(XHttpClient* pClient);

    XDownload(const XDownload&);
    XDownload& operator=(const XDownload&);
};

#endif
