// Terminal test, binary streams and the arguments on Windows.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>

#include "XOs.h"
#include "XOsWin32Text.h"

int XOsIsTerminal(FILE* pFile)
{
    // _isatty is true for any character device, so NUL counts as well as a console.
    return pFile && _isatty(_fileno(pFile)) ? 1 : 0;
}

int XOsSetBinaryMode(FILE* pFile)
{
    return pFile && _setmode(_fileno(pFile), _O_BINARY) != -1 ? 1 : 0;
}

// Ignores the arguments passed in and splits the wide command line again. The result lives in
// static storage, valid until the next call.
char** XOsUtf8Arguments(int nArgc, char** ppszArgv, int* pnUtf8Argc)
{
    static std::vector<std::string> s_Args;
    static std::vector<char*> s_Argv;
    int nCount = 0;
    wchar_t** ppszWide = CommandLineToArgvW(GetCommandLineW(), &nCount);
    if (!ppszWide)
        return nullptr;
    s_Args.clear();
    s_Argv.clear();
    for (int i = 0; i < nCount; ++i)
        s_Args.push_back(XOsWideToUtf8((const QZWCHAR*)ppszWide[i]));
    LocalFree(ppszWide);
    // Pointers are taken once all strings are stored, since growth of s_Args could move their
    // characters.
    for (std::string& strArg : s_Args)
        s_Argv.push_back(&strArg[0]);
    s_Argv.push_back(nullptr);
    *pnUtf8Argc = nCount;
    return s_Argv.data();
}
