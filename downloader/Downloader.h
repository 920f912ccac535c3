// The library's exports (DownloaderX86.h, the game's header), the
// process-wide objects and the worker loop's pieces.
#ifndef DOWNLOADER_H
#define DOWNLOADER_H

#include <atomic>

#include "CallGate.h"
#include "DownloaderX86.h"
#include "QZPlatform.h"
#include "XOs.h"

// Written once the client is complete; the game looks for it.
#define COMPLETE_MARKER_FILE_NAME QZW("miniclient.ini")

class XSetting;
class XFileMgr;
class XErrorReporter;

// The worker loop's rate window: renews the 1000 ms window that began at
// *puWindowStart (ticks of XOsTickCount) and answers 1 when the bytes of the
// current window allow the file manager's steps in this pass.
int RenewDownloadWindow(uint32_t* puWindowStart);
// What every rate window lets through, whatever the limit.
#define RATE_WINDOW_MIN_BYTES 4096u
// The bytes that the current window may still receive: up to the limit and
// one byte beyond it, which holds the window's later passes back, and at
// least RATE_WINDOW_MIN_BYTES in each window. 0xFFFFFFFF without a limit.
uint32_t GetWindowReceiveBudget();
// The rate window and the slices that pace it: the fill (idle, preload and
// completion downloads) may receive by the end of each slice only its part
// of the window, so that no burst at line speed starts a window.
#define RATE_WINDOW_MILLISECONDS 1000u
#define RATE_SLICE_MILLISECONDS 10u
// What the fill may still receive in the slice under way: the window's
// allowance up to the end of this slice, less the window's count (a game's
// miss draws on the whole window first). 0xFFFFFFFF without a limit.
uint32_t GetPacedReceiveBudget();
// The file manager's steps of one pass, in their order; the lanes and the
// downloads once more when a download ended. A pass between two of the
// 10 ms rhythm (bRhythmPass 0) neither saves nor checks completion.
void RunFileMgrSteps(int bRhythmPass = 1);
// The worker's wait between passes: at most uTimeoutMs, ending early when the
// game hands in work, a lookup ends, or a socket in flight is ready (those of
// the downloads only when bWatchDownloads).
void WaitForWork(int bWatchDownloads, unsigned int uTimeoutMs);

// Process-wide objects.
extern XSetting* g_pSetting;
extern XFileMgr* g_pFileMgr;
// The gate in front of g_pFileMgr: every export that reaches the file
// manager enters it and finds g_pFileMgr whole until it leaves; while it is
// closed the exports answer as after XDownloader::Clear. XDownloader::Setup
// opens it once the file manager is wholly set up, XDownloader::Clear
// closes it before it tears anything down. (Tests and benchmarks that set
// g_pFileMgr themselves open and close it around it.) The worker needs no
// gate: Clear stops it first.
extern XCallGate g_FileMgrGate;
// The gate in front of g_pSetting for IsMiniClient, which reads the
// settings without a file manager: MiniClientSetup opens it once they are
// read, MiniClientClear closes it before it frees them.
extern XCallGate g_SettingGate;
extern XErrorReporter* g_pErrorReporter;
extern std::atomic<uint32_t> g_uDownloadedBytes;
extern std::atomic<uint32_t> g_uMaxDownloadSpeed;

// The built-in texts shown to the player or logged, as GBK bytes.
extern const char g_szTextErrorCaption[];      // 错误
extern const char g_szTextSingleInstance[];    // 为了保证你的游戏流畅，微端不允许多开！
extern const char g_szTextComplete[];          // 恭喜你,你已经变成了完整客户端
extern const char g_szTextDiskFull[];          // 你的磁盘不足,请清理磁盘空间并重新启动游戏！
extern const char g_szTextDiskWriteError[];    // 写入磁盘出错，错误码:%d,请检查磁盘并重新启动游戏

#endif
