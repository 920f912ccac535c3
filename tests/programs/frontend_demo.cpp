// Shows set-up and the worker at work in a micro-client folder:
//   frontend_demo [FOLDER] [SECONDS]
// Without a folder it uses a fresh one under the system's temporary folder.
// Until the download path exists, the bytes "received" are fed in by this
// program, as the HTTP client would count them; the worker's passes show in
// the rate window that it opens anew every 1000 ms.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "Downloader.h"
#include "Setting.h"
#include "TestText.h"
#include "XOs.h"

// Sets up a micro-client folder, starts a downloader in it and plays the part of the network by
// adding to the shared byte count. main writes the client's files into the folder, runs the set-up
// and prints the settings that came of it. It then tries a second downloader beside the first and
// watches the speed while bytes are added. A drop between two readings shows that the worker
// thread has reset the count. The exit code is 0 only when the set-up returned 1 and at least one
// such drop was seen.
static void PrintMessageBox(void* pvContext, const QZWCHAR* pszText, const QZWCHAR* pszCaption)
{
    printf("  message box [%s] %s\n", Narrow(pszCaption).c_str(), Narrow(pszText).c_str());
}

static bool WriteFile(const std::string& strName, const std::string& strText)
{
    std::ofstream File(strName, std::ios::binary | std::ios::trunc);
    File << strText;
    return File.good();
}

int main(int argc, char** argv)
{
    std::filesystem::path Folder;
    int nSeconds = 3;
    if (argc > 1)
        Folder = argv[1];
    else
        Folder = std::filesystem::temp_directory_path() / ("qz-demo-" + std::to_string(std::random_device()()));
    // Text that is no number, zero and negative values all keep the default of 3 seconds.
    if (argc > 2)
        nSeconds = atoi(argv[2]) > 0 ? atoi(argv[2]) : nSeconds;

    std::error_code Error;
    std::filesystem::create_directories(Folder, Error);
    // This call overwrites the Error of the one before. The check below still covers both, since a
    // folder that could not be created cannot be entered. The relative file names used from here
    // on depend on this step.
    std::filesystem::current_path(Folder, Error);
    if (Error)
    {
        fprintf(stderr, "frontend_demo: cannot use %s\n", Folder.string().c_str());
        return 1;
    }
    printf("micro-client folder: %s\n", Folder.string().c_str());

    // The files of a micro-client installation.
    if (!WriteFile("downloader.ini", "[Downloader]\n"
                                     "FileUrlPrefix=http://127.0.0.1:8080/mini/\n"
                                     "ReoprtUrl=http://127.0.0.1:8081/http_error_report/index.php\n"
                                     "EnableIdleDownload=0\n") ||
        !WriteFile("package_net.idx", "index") || !WriteFile("package.idx", "cache"))
    {
        fprintf(stderr, "frontend_demo: cannot write the client's files\n");
        return 1;
    }
    // Installed before the first set-up call, so that message boxes are printed from the start.
    XOsSetMessageBoxHook(&PrintMessageBox, nullptr);

    printf("MiniClientSetup() = %d\n", MiniClientSetup());
    printf("  index file %s, cache package %s\n", Narrow(g_pSetting->m_strIndexFile).c_str(),
           Narrow(g_pSetting->m_strCacheIndexFile).c_str());
    printf("  file server %s port %d path %s\n", Narrow(g_pSetting->m_strFileHost).c_str(), g_pSetting->m_nFilePort,
           Narrow(g_pSetting->m_strFileUrlPath).c_str());
    printf("  report server %s port %d path %s\n", Narrow(g_pSetting->m_strReportHost).c_str(),
           g_pSetting->m_nReportPort, Narrow(g_pSetting->m_strReportUrlPath).c_str());
    printf("  idle download %d, debug %d\n", g_pSetting->m_bEnableIdleDownload, g_pSetting->m_bEnableDebug);
    printf("IsMiniClient() = %d\n", IsMiniClient());
    printf("IsMiniClientDownloadComplete() = %d\n", IsMiniClientDownloadComplete());

    int nResult = 0;
    {
        // The block ends the downloader's life before MiniClientClear() runs.
        XDownloader Downloader;
        nResult = Downloader.Setup();
        printf("XDownloader::Setup() = %d\n", nResult);
        if (nResult == 1)
        {
            // Tried while the first instance is still set up, and destroyed before the speed run
            // starts.
            XDownloader Second;
            printf("a second instance:\n");
            printf("  XDownloader::Setup() = %d\n", Second.Setup());
        }
        if (nResult == 1)
        {
            const unsigned int uLimit = 64 * 1024;
            // 8192 bytes every 100 ms come to about 81920 a second, more than the limit of 65536,
            // so the run goes above it.
            SetMaxDownloadSpeed(uLimit);
            printf("SetMaxDownloadSpeed(%u); for %d s, 8192 bytes arrive every 100 ms\n", uLimit, nSeconds);
            unsigned int uLastSpeed = 0;
            int nWindows = 0;
            auto tStart = std::chrono::steady_clock::now();
            // Ten rounds of 100 ms make a second: the default of 3 seconds gives 30 rounds.
            for (int i = 0; i < nSeconds * 10; ++i)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // The worker resets this count from its own thread, so the addition has to be
                // atomic.
                g_uDownloadedBytes.fetch_add(8192);
                unsigned int uSpeed = GetDownloadSpeed();
                // The worker set the count back to 0: a new window began.
                if (uSpeed < uLastSpeed)
                    ++nWindows;
                uLastSpeed = uSpeed;
                // Prints every second round, about five lines a second; the check for a new window
                // still runs in each round.
                if (i % 2 == 1)
                {
                    double fSeconds =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
                    printf("  %5.2f s  GetDownloadSpeed() = %6u%s\n", fSeconds, uSpeed,
                           uSpeed > uLimit ? "  (above the limit: the file manager waits)" : "");
                }
            }
            printf("the worker opened %d new rate windows\n", nWindows);
            // No reset seen means that the worker did not show itself, which turns the exit code
            // into 1. A run of 1 second lasts about as long as one window and may end this way.
            if (nWindows == 0)
                nResult = 0;
        }
        // Called before the check for "Lock", so that the line below tells what is on disk after
        // clearing.
        Downloader.Clear();
        printf("XDownloader::Clear(); \"Lock\" %s\n", std::filesystem::exists("Lock") ? "stays on disk" : "is gone");
    }
    MiniClientClear();
    printf("MiniClientClear()\n");

    // Only the temporary folder made here is removed; one named on the command line stays. A
    // failed removal goes into Error and does not change the exit code.
    if (argc <= 1)
        std::filesystem::remove_all(Folder, Error);
    return nResult == 1 ? 0 : 1;
}
