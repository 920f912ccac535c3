// One large body over loopback, received by an XHttpClient driven pass by
// pass as the worker drives it (a 10 ms pause after each pass), beside curl
// fetching the same URL. Run through bench/http_bench.sh, which starts the
// server and passes it in the environment:
//   QZ_HTTP_BENCH_PORT  port of the server on 127.0.0.1
//   QZ_HTTP_BENCH_PATH  path of the body, e.g. /body.bin
//   QZ_HTTP_BENCH_SIZE  its size in bytes
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <string>

#include "HttpClient.h"
#include "XOs.h"

// POSIX leaves this declaration to the program; posix_spawnp passes it on so that curl runs in the
// same environment.
extern char** environ;

namespace
{

struct XBenchTarget
{
    int nPort = 0;
    std::string strPath;
    uint64_t uSize = 0;
};

// Returns false when a variable is absent or unusable; text that is no number reads as 0 and fails
// the last test.
bool GetTarget(XBenchTarget* pTarget)
{
    const char* pszPort = getenv("QZ_HTTP_BENCH_PORT");
    const char* pszPath = getenv("QZ_HTTP_BENCH_PATH");
    const char* pszSize = getenv("QZ_HTTP_BENCH_SIZE");
    if (!pszPort || !pszPath || !pszSize)
        return false;
    pTarget->nPort = atoi(pszPort);
    pTarget->strPath = pszPath;
    pTarget->uSize = strtoull(pszSize, nullptr, 10);
    // A path of "/" alone is refused, since BM_XHttpClient strips the first character and needs a
    // name left over.
    return pTarget->nPort > 0 && pTarget->strPath.size() > 1 && pTarget->uSize > 0;
}

double Seconds(const timeval& Time)
{
    return (double)Time.tv_sec + (double)Time.tv_usec / 1e6;
}

double CpuSeconds(const rusage& Usage)
{
    return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}

// Turns each byte into one unit without decoding, so it suits ASCII text only.
XWString Widen(const std::string& strText)
{
    return XWString(strText.begin(), strText.end());
}

void SetCounters(benchmark::State& State, uint64_t uBytes, double dCpuSeconds)
{
    State.SetBytesProcessed((int64_t)uBytes);
    // For example, 0.5 s of CPU time over 1 GiB is 5e8 ns / 1048576 KiB, about 477.
    State.counters["cpu_ns_per_KiB"] = benchmark::Counter(dCpuSeconds * 1e9 / ((double)uBytes / 1024.0));
}

void BM_XHttpClient(benchmark::State& State)
{
    XBenchTarget Target;
    if (!GetTarget(&Target))
    {
        State.SkipWithError("no server: run bench/http_bench.sh");
        return;
    }
    // Comes after the target check, so the early return owes no cleanup. Later failures only break
    // out of the loop and still reach XOsNetCleanup.
    XOsNetStartup();
    uint64_t uBytes = 0;
    uint64_t uPasses = 0;
    double dCpuSeconds = 0;
    for (auto _ : State)
    {
        rusage Before, After;
        // Counts user and system time of the whole process, from building the client to its last
        // pass.
        getrusage(RUSAGE_SELF, &Before);

        XHttpClient Client(QZW("127.0.0.1"), QZW("/"), Widen(Target.strPath.substr(1)).c_str(), Target.nPort);
        if (!Client.Open())
        {
            State.SkipWithError("Open failed");
            break;
        }
        for (;;)
        {
            Client.Poll();
            ++uPasses;
            // The socket test ends the loop when the connection is gone without a complete body.
            if (Client.IsComplete() || Client.m_nSocket == XOS_INVALID_SOCKET)
                break;
            XOsSleep(10);
        }
        getrusage(RUSAGE_SELF, &After);
        // Completion alone is not enough: a short error page could be complete too, so the length
        // must match the announced size.
        if (!Client.IsComplete() || Client.m_uContentLength != Target.uSize)
        {
            State.SkipWithError("the body did not arrive whole");
            break;
        }
        uBytes += Client.m_uContentLength;
        dCpuSeconds += CpuSeconds(After) - CpuSeconds(Before);
    }
    SetCounters(State, uBytes, dCpuSeconds);
    // Passes are at least 10 ms apart, so 4 MiB per pass would cap the rate near 400 MiB/s. The
    // fallback to 1 avoids a division by zero when Open fails at once.
    State.counters["MiB_per_pass"] = benchmark::Counter((double)uBytes / 1048576.0 / (double)(uPasses ? uPasses : 1));
    XOsNetCleanup();
}

void BM_Curl(benchmark::State& State)
{
    XBenchTarget Target;
    if (!GetTarget(&Target))
    {
        State.SkipWithError("no server: run bench/http_bench.sh");
        return;
    }
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(Target.nPort) + Target.strPath;
    uint64_t uBytes = 0;
    double dCpuSeconds = 0;
    for (auto _ : State)
    {
        // The arguments are writable arrays because posix_spawnp takes char* const[], which string
        // literals do not fit.
        char szCurl[] = "curl";
        char szSilent[] = "-s";
        // Makes curl exit with an error on HTTP statuses of 400 and above, which the exit check
        // below then catches.
        char szFail[] = "-f";
        char szOutput[] = "-o";
        char szNull[] = "/dev/null";
        char* const pszArgs[] = {szCurl, szSilent, szFail, szOutput, szNull, (char*)strUrl.c_str(), nullptr};
        pid_t nPid = 0;
        if (posix_spawnp(&nPid, "curl", nullptr, nullptr, pszArgs, environ) != 0)
        {
            State.SkipWithError("curl could not be started");
            break;
        }
        int nStatus = 0;
        rusage Usage;
        // wait4 reports the usage of this child, which RUSAGE_SELF would leave out. It includes
        // starting the curl process, a cost the client's figure does not have.
        if (wait4(nPid, &nStatus, 0, &Usage) != nPid || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
        {
            State.SkipWithError("curl failed");
            break;
        }
        // The body went to /dev/null, so the announced size is counted on the strength of exit
        // status 0.
        uBytes += Target.uSize;
        dCpuSeconds += CpuSeconds(Usage);
    }
    SetCounters(State, uBytes, dCpuSeconds);
}

// Wall time is used because the pauses here, and curl's work in its own process, hardly show in
// this process's CPU time.
BENCHMARK(BM_XHttpClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
