// Dispatches to the registered subcommands.
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>
#endif

#include "Xdl.h"

static XdlCommand* s_pCommands = nullptr;

void XdlRegisterCommand(XdlCommand* pCommand)
{
    // Keep them in name order for the usage text.
    XdlCommand** ppLink = &s_pCommands;
    while (*ppLink && strcmp((*ppLink)->pszName, pCommand->pszName) < 0)
        ppLink = &(*ppLink)->pNext;
    pCommand->pNext = *ppLink;
    *ppLink = pCommand;
}

static int PrintUsage(FILE* pOut)
{
    fprintf(pOut, "usage: xdl COMMAND [ARGS]\n\ncommands:\n");
    for (XdlCommand* pCommand = s_pCommands; pCommand; pCommand = pCommand->pNext)
        fprintf(pOut, "  xdl %s\n", pCommand->pszUsage);
    return pOut == stdout ? 0 : 2;
}

#if defined(_WIN32)
// The arguments in UTF-8, as the commands take them everywhere: the
// run-time library's own are in the ANSI code page, which cannot hold every
// file name.
static std::vector<std::string> s_Utf8Args;
static std::vector<char*> s_Utf8Argv;

static char** Utf8Arguments(int* pnArgc)
{
    int nCount = 0;
    wchar_t** ppszWide = CommandLineToArgvW(GetCommandLineW(), &nCount);
    if (!ppszWide)
        return nullptr;
    for (int i = 0; i < nCount; ++i)
    {
        int nLength = WideCharToMultiByte(CP_UTF8, 0, ppszWide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string strArg(nLength > 0 ? (size_t)nLength : 1, '\0');
        if (nLength > 0)
            WideCharToMultiByte(CP_UTF8, 0, ppszWide[i], -1, &strArg[0], nLength, nullptr, nullptr);
        strArg.resize(strlen(strArg.c_str()));
        s_Utf8Args.push_back(strArg);
    }
    LocalFree(ppszWide);
    for (std::string& strArg : s_Utf8Args)
        s_Utf8Argv.push_back(&strArg[0]);
    s_Utf8Argv.push_back(nullptr);
    *pnArgc = nCount;
    return s_Utf8Argv.data();
}
#endif

int main(int argc, char** argv)
{
#if defined(_WIN32)
    // Listings end their lines with "\n" on every platform, and file data
    // goes out unchanged.
    _setmode(_fileno(stdout), _O_BINARY);
    int nUtf8Argc = 0;
    char** ppszUtf8Argv = Utf8Arguments(&nUtf8Argc);
    if (ppszUtf8Argv)
    {
        argc = nUtf8Argc;
        argv = ppszUtf8Argv;
    }
#endif
    if (argc < 2)
        return PrintUsage(stderr);
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0)
        return PrintUsage(stdout);
    for (XdlCommand* pCommand = s_pCommands; pCommand; pCommand = pCommand->pNext)
    {
        if (strcmp(pCommand->pszName, argv[1]) == 0)
            return pCommand->pfnMain(argc - 1, argv + 1);
    }
    fprintf(stderr, "xdl: unknown command '%s'\n", argv[1]);
    return PrintUsage(stderr);
}
