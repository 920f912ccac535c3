// xdl run: runs the downloader in a micro-client folder as a game does,
// until the installation is complete.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "Xdl.h"
#include "XdlSession.h"

// How often the progress line counts the files present.
#define XDL_PROGRESS_MILLISECONDS 250

namespace
{
// The parsed command line. RunMain applies it once the session has started, except for Reads,
// which the read queue refers to directly.
struct XRunOptions
{
    unsigned long long uTimeout = 0;
    // Tells "--max-speed 0" from no option at all; without it RunMain leaves the speed limit
    // alone.
    bool bMaxSpeed = false;
    unsigned long long uMaxSpeed = 0;
    std::vector<std::string> Reads;
    std::vector<std::string> Preloads;
    std::vector<std::string> Excludes;
};

int ParseOptions(int argc, char** argv, XRunOptions* pOptions)
{
    // Every option takes one value: step over both.
    for (int i = 1; i < argc; i += 2)
    {
        const char* pszOption = argv[i];
        const char* pszValue = i + 1 < argc ? argv[i + 1] : nullptr;

        if (!pszValue)
        {
            fprintf(stderr, "xdl run: %s needs a value\n", pszOption);
            return 0;
        }
        if (strcmp(pszOption, "--timeout") == 0)
        {
            if (!XdlParseUnsigned(pszValue, &pOptions->uTimeout))
            {
                fprintf(stderr, "xdl run: --timeout takes whole seconds\n");
                return 0;
            }
        }
        else if (strcmp(pszOption, "--max-speed") == 0)
        {
            if (!XdlParseUnsigned(pszValue, &pOptions->uMaxSpeed) || pOptions->uMaxSpeed > 0xFFFFFFFFull)
            {
                fprintf(stderr, "xdl run: --max-speed takes bytes per second (at most 4294967295)\n");
                return 0;
            }
            pOptions->bMaxSpeed = true;
        }
        else if (strcmp(pszOption, "--read") == 0)
            pOptions->Reads.push_back(pszValue);
        else if (strcmp(pszOption, "--preload") == 0)
            pOptions->Preloads.push_back(pszValue);
        else if (strcmp(pszOption, "--exclude") == 0)
            pOptions->Excludes.push_back(pszValue);
        else
        {
            fprintf(stderr, "xdl run: unknown option %s\n", pszOption);
            return 0;
        }
    }
    return 1;
}

// Picks the unit by whole thresholds: 1023 gives "1023 B/s", 1536 gives "1.5 KiB/s" and 1048576
// gives "1.0 MiB/s". Rounding comes after the choice, so 1048575 shows as "1024.0 KiB/s".
void FormatSpeed(unsigned int uBytes, char* pszBuffer, size_t uSize)
{
    if (uBytes >= 1024u * 1024u)
        snprintf(pszBuffer, uSize, "%.1f MiB/s", uBytes / (1024.0 * 1024.0));
    else if (uBytes >= 1024u)
        snprintf(pszBuffer, uSize, "%.1f KiB/s", uBytes / 1024.0);
    else
        snprintf(pszBuffer, uSize, "%u B/s", uBytes);
}

// Keeps one line on stderr that is redrawn in place, and holds the latest file counts for the
// summary. Call End before printing anything else, or the text lands on the unfinished line.
class XProgressLine
{
public:
    XProgressLine() : m_bTerminal(XOsIsTerminal(stderr) != 0), m_uLastTick(0), m_bShown(false), m_nPresent(0), m_nTotal(0) {}

    void Update(const XdlSession& rSession, bool bForce)
    {
        unsigned int uNow = XOsTickCount();
        // The unsigned difference stays right when the tick counter wraps. Nothing is held back
        // while no line is shown, so the line returns at the first update after End.
        if (!bForce && m_bShown && uNow - m_uLastTick < XDL_PROGRESS_MILLISECONDS)
            return;
        m_uLastTick = uNow;
        // Fetched before the terminal test because RunMain's summary needs the counts even when
        // stderr is redirected.
        GetMiniClientFileCounts(&m_nPresent, &m_nTotal);
        if (!m_bTerminal)
            return;

        char szSpeed[32];
        unsigned int uElapsed = rSession.ElapsedMs() / 1000;
        FormatSpeed(GetDownloadSpeed(), szSpeed, sizeof(szSpeed));
        // The line is drawn over the old one: "\r" goes back to its start and "\033[K" clears the
        // rest, so a shorter text leaves no tail. 125 seconds show as "2:05".
        fprintf(stderr, "\r\033[K%d/%d files  %s  %u:%02u", m_nPresent, m_nTotal, szSpeed, uElapsed / 60,
                uElapsed % 60);
        fflush(stderr);
        m_bShown = true;
    }

    void End()
    {
        if (m_bTerminal && m_bShown)
            fprintf(stderr, "\n");
        m_bShown = false;
    }

    int Present() const { return m_nPresent; }
    int Total() const { return m_nTotal; }

private:
    bool m_bTerminal;
    unsigned int m_uLastTick;
    bool m_bShown;
    int m_nPresent;
    int m_nTotal;
};

// Reads the files asked for, one after the other, each from its first try
// until it has been read whole.
class XReadQueue
{
public:
    // Keeps a reference and no copy: the vector must outlive the queue and stay unchanged. RunMain
    // declares Options before the queue for that.
    explicit XReadQueue(const std::vector<std::string>& rPaths) : m_Paths(rPaths), m_uNext(0), m_uFirstTry(0), m_uLastTry(0), m_bTrying(false) {}

    bool Done() const { return m_uNext >= m_Paths.size(); }

    // One step: a try at the current file when its turn has come.
    void Step(XProgressLine& rProgress)
    {
        unsigned int uNow = XOsTickCount();
        // The first try at a file is made at once, since m_bTrying is still false; later tries are
        // XDL_POLL_MILLISECONDS apart. The function returns instead of sleeping, so progress and
        // timeout checks go on meanwhile.
        if (Done() || (m_bTrying && uNow - m_uLastTry < XDL_POLL_MILLISECONDS))
            return;
        const std::string& rPath = m_Paths[m_uNext];
        XWString strPath = XdlWidePath(rPath.c_str());
        if (!m_bTrying)
        {
            // Asked once per file, before the first try. A path that fails here would be tried
            // forever, so it is reported and skipped; the exit status does not change.
            if (!XdlSession::Readable(strPath))
            {
                rProgress.End();
                printf("read %s: not in the index\n", rPath.c_str());
                fflush(stdout);
                m_uNext++;
                return;
            }
            m_bTrying = true;
            m_uFirstTry = uNow;
        }
        m_uLastTry = uNow;

        IFileReader* piReader = XdlSession::TryOpen(strPath);
        // Cannot be opened yet: the file stays current and m_bTrying stays set, so the next try
        // waits its turn.
        if (!piReader)
            return;

        std::vector<unsigned char> Data;
        int bRead = XdlSession::ReadWhole(piReader, Data);
        piReader->Release();
        // stdout and stderr may share a terminal, so the progress line is ended before the result
        // is printed.
        rProgress.End();
        if (bRead)
            printf("read %s: %zu bytes after %u ms\n", rPath.c_str(), Data.size(), XOsTickCount() - m_uFirstTry);
        else
            printf("read %s: failed after %u ms\n", rPath.c_str(), XOsTickCount() - m_uFirstTry);
        fflush(stdout);
        // The queue moves on whether the read worked or failed; a failed read is not tried again.
        // Clearing the flag gives the next file its own first try and its own start time.
        m_bTrying = false;
        m_uNext++;
    }

private:
    const std::vector<std::string>& m_Paths;
    size_t m_uNext;
    unsigned int m_uFirstTry;
    unsigned int m_uLastTry;
    bool m_bTrying;
};

// Sets up the session, then loops on one thread: a read step, a progress update, the end checks
// and a short sleep. The status that ends the loop selects the summary and is the exit status.
int RunMain(int argc, char** argv)
{
    XRunOptions Options;
    int nStatus = XDL_EXIT_OK;

    if (!ParseOptions(argc, argv, &Options))
        return XDL_EXIT_SETUP_FAILED;

    XdlCatchSignals();
    XdlSession Session;
    XProgressLine Progress;
    XReadQueue Reads(Options.Reads);

    if (XdlSession::Complete())
    {
        printf("complete: this folder is already a full client\n");
        return XDL_EXIT_OK;
    }

    nStatus = Session.Start();
    if (nStatus != XDL_EXIT_OK)
        return nStatus;

    Session.SetTimeout(Options.uTimeout);
    if (Options.bMaxSpeed)
        SetMaxDownloadSpeed((unsigned int)Options.uMaxSpeed);
    for (size_t i = 0; i < Options.Preloads.size(); i++)
        PreloadFile(XdlWidePath(Options.Preloads[i].c_str()).c_str());
    for (size_t i = 0; i < Options.Excludes.size(); i++)
        ExcludeFile(XdlWidePath(Options.Excludes[i].c_str()).c_str());

    for (;;)
    {
        Reads.Step(Progress);
        Progress.Update(Session, false);
        // A complete client still serves the reads that are left.
        if (XdlSession::Completed() && Reads.Done())
            break;
        // Asked after the completion test, so a run that has just finished counts as complete even
        // if its time runs out in the same pass. Another status ends the loop even with reads
        // left.
        nStatus = Session.WaitStatus();
        if (nStatus != XDL_EXIT_OK)
            break;
        XOsSleep(10);
    }

    // Forced, because the last regular update may be up to 250 ms old and the summary prints its
    // counts.
    Progress.Update(Session, true);
    Progress.End();
    switch (nStatus)
    {
    case XDL_EXIT_OK:
        printf("complete: %d/%d files in %.1f s\n", Progress.Present(), Progress.Total(),
               Session.ElapsedMs() / 1000.0);
        break;
    case XDL_EXIT_TIMEOUT:
        printf("timeout: %d/%d files after %.1f s\n", Progress.Present(), Progress.Total(),
               Session.ElapsedMs() / 1000.0);
        break;
    case XDL_EXIT_STOPPED:
        printf("stopped: the downloader ended without completing (disk error), %d/%d files\n",
               Progress.Present(), Progress.Total());
        break;
    default:
        printf("interrupted: %d/%d files\n", Progress.Present(), Progress.Total());
        break;
    }
    return nStatus;
}
} // namespace

XDL_COMMAND(run, "run", "run [--timeout SECONDS] [--max-speed BYTES] [--read PATH]... [--preload PATH]... [--exclude PATH]...",
            RunMain);
