// The thin layer over the operating system: every call that differs between
// Windows and POSIX goes through here. One backend per OS (posix/, win32/).
// Results follow the system's convention (1 success, 0 failure) unless a
// function says otherwise.
#ifndef XOS_H
#define XOS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "QZTypes.h"
#include "XWideString.h"
#include "XOsThreadSafety.h"

// ---------------------------------------------------------------- handles
typedef void* XOS_HANDLE;
#define XOS_INVALID_HANDLE ((XOS_HANDLE)(intptr_t)-1)

// -------------------------------------------------------- critical sections
// Opaque storage, large enough for CRITICAL_SECTION and pthread_mutex_t.
struct QZ_CAPABILITY("mutex") XOsCriticalSection
{
    alignas(8) unsigned char m_byStorage[64];
};
void XOsInitCriticalSection(XOsCriticalSection* pLock, unsigned int uSpinCount);
void XOsDeleteCriticalSection(XOsCriticalSection* pLock);
void XOsEnterCriticalSection(XOsCriticalSection* pLock) QZ_ACQUIRE(pLock);
void XOsLeaveCriticalSection(XOsCriticalSection* pLock) QZ_RELEASE(pLock);

// RAII holder for one acquisition.
class QZ_SCOPED_CAPABILITY XOsLockGuard
{
public:
    explicit XOsLockGuard(XOsCriticalSection* pLock) QZ_ACQUIRE(pLock) : m_pLock(pLock)
    {
        XOsEnterCriticalSection(pLock);
    }
    ~XOsLockGuard() QZ_RELEASE() { XOsLeaveCriticalSection(m_pLock); }

private:
    XOsLockGuard(const XOsLockGuard&);
    XOsLockGuard& operator=(const XOsLockGuard&);
    XOsCriticalSection* m_pLock;
};

// ------------------------------------------------------------ interlocked
int32_t XOsInterlockedIncrement(volatile int32_t* pnValue);
int32_t XOsInterlockedDecrement(volatile int32_t* pnValue);

// --------------------------------------------------------------- lock file
// Opens (creating if missing) a file for exclusive use: a second open fails
// while it is held, from this process or another. XOS_INVALID_HANDLE on
// failure.
XOS_HANDLE XOsOpenLockFile(const QZWCHAR* pszFileName);
int XOsCloseHandle(XOS_HANDLE hFile);

// ------------------------------------------------------------------ files
int XOsPathFileExists(const QZWCHAR* pszPath);
int XOsDeleteFile(const QZWCHAR* pszPath);
// fopen with a wide name; pszMode is a narrow mode ("rb", "w", ...).
FILE* XOsOpenFile(const QZWCHAR* pszPath, const char* pszMode);
// Opens, like XOsOpenFile, the file that the environment variable pszName
// names, taking the name as the system encodes it. Null when the variable is
// unset or empty, or the open fails.
FILE* XOsOpenFileNamedByEnv(const char* pszName, const char* pszMode);
// The size in bytes of an open stream, 64 bits wide in every build; the
// stream's position stays where it was. Fails with errno set on a stream
// that cannot seek (a pipe).
int XOsGetStreamSize(FILE* pFile, uint64_t* puSize);

// --------------------------------------------------------------- console
// Whether the stream is a terminal (for progress lines that rewrite
// themselves).
int XOsIsTerminal(FILE* pFile);
// Bytes go out unchanged, "\n" included (no text-mode translation).
int XOsSetBinaryMode(FILE* pFile);
// The program's arguments in UTF-8: argv itself on POSIX; on Windows the
// wide command line converted, since the run-time library's own arguments
// are in the ANSI code page and cannot hold every name. Null when they
// cannot be had; they live until the process ends.
char** XOsUtf8Arguments(int nArgc, char** ppszArgv, int* pnUtf8Argc);

// ------------------------------------------------------------ message box
// Shows text and caption with an OK button, no owner window; blocks until
// closed. On Linux it writes both to stderr and returns.
void XOsMessageBox(const QZWCHAR* pszText, const QZWCHAR* pszCaption);
// Tests capture message boxes instead of showing them. Null restores. It
// stays in the layer: the boxes come from deep inside the libraries.
typedef void (*XOsMessageBoxHook)(void* pvContext, const QZWCHAR* pszText, const QZWCHAR* pszCaption);
void XOsSetMessageBoxHook(XOsMessageBoxHook pfnHook, void* pvContext);

// ------------------------------------------------------------ misc system
void XOsSleep(unsigned int uMilliseconds);
// The last error of a failed layer call, as Windows numbers it where the
// layer imitates a Windows call (for instance the URL splitter).
unsigned int XOsGetLastError();
void XOsSetLastError(unsigned int uError);

// Windows error numbers the layer promises for some of its failures.
#define XOS_ERROR_SHARING_VIOLATION 32u             // lock file held elsewhere
#define XOS_ERROR_INVALID_PARAMETER 87u             // no URL or no components
#define XOS_ERROR_INSUFFICIENT_BUFFER 122u          // URL component too long
#define XOS_ERROR_INTERNET_INVALID_URL 12005u       // bad port, empty host
#define XOS_ERROR_INTERNET_UNRECOGNIZED_SCHEME 12006u  // no "scheme://"

// ------------------------------------------------------------------ clock
// One clock for every interval of the system. Seconds come from a monotonic
// source (never from the calendar) plus a large fixed base, so that a time
// of 0 always lies far in the past. The tick is the same clock in
// milliseconds, wrapping at 32 bits.
int64_t XOsTimeSeconds();
// The same clock in milliseconds: XOsTimeSeconds() * 1000 and the part of
// the second, without wrapping.
int64_t XOsTimeMilliseconds();
uint32_t XOsTickCount();
// Test control: a manual clock that moves only when told to. It stays in
// the layer, since every interval of the libraries reads this one clock.
void XOsClockSetManual(uint64_t uMilliseconds);
void XOsClockAdvance(uint64_t uMilliseconds);
void XOsClockSetReal();
// Real milliseconds, which the manual clock does not move: for pacing waits
// (the worker's pass rhythm), never for the system's own intervals.
uint64_t XOsRealMilliseconds();

// Base added to the monotonic seconds.
#define XOS_TIME_BASE_SECONDS INT64_C(1000000000)

// The calendar date and time now, in the local time zone: for time stamps
// that people read (log lines), never for intervals.
struct XOsLocalTime
{
    int nYear;         // 2026
    int nMonth;        // 1 to 12
    int nDay;          // 1 to 31
    int nHour;         // 0 to 23
    int nMinute;
    int nSecond;       // 0 to 60 (a leap second)
    int nMillisecond;  // 0 to 999
};
void XOsGetLocalTime(XOsLocalTime* pTime);

// ----------------------------------------------------------- URL splitter
// The contract of InternetCrackUrlW as the system uses it: buffers of 16
// (scheme), 256 (host) and 256 (path) characters; a component that does not
// fit fails (last error ERROR_INSUFFICIENT_BUFFER, 122); the port is 80 when
// an http URL names none (443 for https, 21 for ftp, else 0); the query
// stays part of the path; a fragment is dropped; user:password@ is skipped;
// a URL without a path gives an empty path. An unparsable URL fails with
// ERROR_INTERNET_UNRECOGNIZED_SCHEME (12006: no "scheme://") or
// ERROR_INTERNET_INVALID_URL (12005: empty host, port not a number
// 0-65535). uUrlLength counts characters; the URL also ends at a zero
// within it, and 0 means zero-terminated. On failure the components are
// empty.
#define XOS_URL_SCHEME_LEN 16
#define XOS_URL_HOST_LEN 256
#define XOS_URL_PATH_LEN 256
struct XOsUrlComponents
{
    QZWCHAR wszScheme[XOS_URL_SCHEME_LEN];
    QZWCHAR wszHostName[XOS_URL_HOST_LEN];
    QZWCHAR wszUrlPath[XOS_URL_PATH_LEN];
    int nPort;
};
int XOsCrackUrl(const QZWCHAR* pszUrl, size_t uUrlLength, XOsUrlComponents* pComponents);

// ---------------------------------------------------------------- sockets
typedef intptr_t XOS_SOCKET;
#define XOS_INVALID_SOCKET ((XOS_SOCKET)-1)

// WSAStartup for 2.2 / WSACleanup; no-ops on POSIX. Both are counted, so
// that tests can see start-ups and clean-ups balance.
int XOsNetStartup();
void XOsNetCleanup();
// Start-ups not yet matched by a clean-up; only tests ask, and only the
// layer can count them.
int XOsNetStartupCount();

// An IPv4 or an IPv6 address, in network byte order (IPv4 in the first four
// bytes).
#define XOS_FAMILY_IPV4 4
#define XOS_FAMILY_IPV6 6
struct XOsAddress
{
    int nFamily;
    unsigned char byBytes[16];
    uint32_t uScopeId;  // the interface of a link-local IPv6 address, else 0
};
// The longest text form with its terminator ("ffff:...:255.255.255.255").
#define XOS_ADDRESS_TEXT_SIZE 46
// A numeric address: dotted decimal IPv4 (a.b.c.d, each part 0-255) or the
// text form of IPv6, with or without its URL brackets. 1 when it is one.
int XOsAddressParse(const char* pszText, XOsAddress* pAddress);
// Dotted decimal for IPv4, the short form of IPv6 (lowercase, the longest
// run of zero groups as "::"). A buffer too small gets an empty string.
void XOsAddressToText(const XOsAddress* pAddress, char* pszBuffer, size_t uBufferSize);
int XOsAddressEqual(const XOsAddress* pLeft, const XOsAddress* pRight);

// Addresses of one name that a lookup keeps.
#define XOS_RESOLVE_MAX_ADDRESSES 16
// Resolves a host name (or a numeric address) to every address the system
// gives, IPv6 and IPv4, in the system's order (which applies its own
// address selection). Returns how many were stored (at most
// nMaxAddresses), 0 when the name does not resolve. Thread-safe; blocks
// while the name is looked up.
int XOsResolveAll(const char* pszHost, XOsAddress* pAddresses, int nMaxAddresses);

// A TCP socket of the family (XOS_FAMILY_...).
XOS_SOCKET XOsSocketCreateTcp(int nFamily = XOS_FAMILY_IPV4);
int XOsSocketSetNonBlocking(XOS_SOCKET nSocket);
// Makes the receive buffer at least nSize bytes. Never lowers what the
// system gives, and leaves the buffer alone where the system sizes the
// receive window itself (an explicit size would switch that off).
int XOsSocketSetRecvBufferSize(XOS_SOCKET nSocket, int nSize);
// Starts a non-blocking connect to an address of the socket's family and a
// port in host byte order; 1 when connected or under way.
int XOsSocketConnectStart(XOS_SOCKET nSocket, const XOsAddress* pAddress, int nPort);
// Never waits: 1 when the connection started by XOsSocketConnectStart is
// established, 0 while it is still under way, -1 when it failed (refused,
// unreachable; the last error tells). The caller keeps the deadline.
int XOsSocketPollConnected(XOS_SOCKET nSocket);
// Bytes sent, or -1 on error (also when it would block). Never raises
// SIGPIPE.
int XOsSocketSend(XOS_SOCKET nSocket, const void* pvData, int nLength);
// 1 when data (or the peer's close) is ready, 0 when not, -1 on error.
// Never waits; interrupted tests are repeated.
int XOsSocketPollReadable(XOS_SOCKET nSocket);
// Bytes received, 0 when the peer closed, -1 on error. Interrupted receives
// are repeated.
int XOsSocketRecv(XOS_SOCKET nSocket, void* pvBuffer, int nLength);
void XOsSocketClose(XOS_SOCKET nSocket);

// ------------------------------------------------------- wake and wait
// A worker that never blocks on a peer: it starts connects
// (XOsSocketConnectStart), tests them in each pass
// (XOsSocketPollConnected) against a deadline of its own on the system's
// clock, and between passes waits in XOsWait on its wake event, on the
// sockets of connects under way (XOS_WAIT_WRITABLE) and on those it reads
// from (XOS_WAIT_READABLE), for at most the pass interval. Threads that
// hand it work signal the wake.

// A wake event: any thread signals it, one waiter's XOsWait ends on it. A
// signal stays set until a wait has seen it, so a signal that comes before
// the wait is not lost; several signals before one wait count once.
typedef struct XOsWake* XOS_WAKE;
XOS_WAKE XOsWakeCreate();
// Only once no thread signals or waits on it any more.
void XOsWakeDestroy(XOS_WAKE hWake);
void XOsWakeSignal(XOS_WAKE hWake);

// What a wait watches on a socket, and on return what it found.
#define XOS_WAIT_READABLE 1  // data, the peer's close or an error to receive
#define XOS_WAIT_WRITABLE 2  // connected, or the connection failed
struct XOsWaitSocket
{
    XOS_SOCKET nSocket;
    int nEvents;  // XOS_WAIT_READABLE | XOS_WAIT_WRITABLE
    int nReady;   // out: the events of nEvents that hold (a failed connection
                  // shows as XOS_WAIT_WRITABLE; XOsSocketPollConnected tells)
};

// Waits at most uTimeoutMs milliseconds of real time (not the manual test
// clock), ending early when hWake (may be null) is signalled or when one of
// the sockets is ready. Returns 1 when it ended early (*pbWoken, may be
// null, says whether by the wake), 0 when the time ran out, -1 on error
// (a socket that is not open, say; the wait then does not sleep). At most
// XOS_WAIT_MAX_SOCKETS sockets.
#define XOS_WAIT_MAX_SOCKETS 60
int XOsWait(XOS_WAKE hWake, XOsWaitSocket* pSockets, int nSockets, unsigned int uTimeoutMs, int* pbWoken);

#endif
