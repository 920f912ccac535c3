// Dispatches to the registered subcommands.
#include <stdio.h>
#include <string.h>

#include "XOs.h"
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

int main(int argc, char** argv)
{
    // Listings end their lines with "\n" on every platform, and file data
    // goes out unchanged. The commands take their arguments in UTF-8.
    XOsSetBinaryMode(stdout);
    int nUtf8Argc = 0;
    char** ppszUtf8Argv = XOsUtf8Arguments(argc, argv, &nUtf8Argc);
    if (ppszUtf8Argv)
    {
        argc = nUtf8Argc;
        argv = ppszUtf8Argv;
    }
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
