// A second instance for the lock tests: in the folder given, it sets up a
// downloader, prints what the player would have seen and the result, and
// clears again.
//   frontend_lock_child FOLDER
// Output lines: "box <caption>|<text>" per message box, then "setup <n>".
#include <stdio.h>

#include <filesystem>
#include <string>

#include "Downloader.h"
#include "TestText.h"
#include "XOs.h"

static void PrintMessageBox(void* pvContext, const QZWCHAR* pszText, const QZWCHAR* pszCaption)
{
    printf("box %s|%s\n", Narrow(pszCaption).c_str(), Narrow(pszText).c_str());
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: frontend_lock_child FOLDER\n");
        return 2;
    }
    std::error_code Error;
    std::filesystem::current_path(argv[1], Error);
    if (Error)
    {
        fprintf(stderr, "frontend_lock_child: cannot enter %s\n", argv[1]);
        return 2;
    }

    XOsSetMessageBoxHook(&PrintMessageBox, nullptr);
    MiniClientSetup();
    int nResult = 0;
    {
        XDownloader Downloader;
        nResult = Downloader.Setup();
        printf("setup %d\n", nResult);
        fflush(stdout);
    }
    MiniClientClear();
    return 0;
}
