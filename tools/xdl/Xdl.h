// xdl: the integrator's and operator's tool. Each subcommand lives in a
// file of its own and registers itself here.
#ifndef XDL_H
#define XDL_H

// Why a listing of the index ends early; its exit status is then 1.
#define XDL_LISTING_STOPPED "the listing stopped at a path too long to show or an empty name"

// A whole number in plain decimal digits (no blank, no sign) of at most
// uMax; 0 for any other text.
inline int XdlParseDecimal(const char* pszText, unsigned long long uMax, unsigned long long* puValue)
{
    unsigned long long uValue = 0;
    if (!pszText || !*pszText)
        return 0;
    for (const char* p = pszText; *p; ++p)
    {
        unsigned int uDigit = (unsigned int)(*p - '0');
        if (*p < '0' || *p > '9' || uDigit > uMax || uValue > (uMax - uDigit) / 10)
            return 0;
        uValue = uValue * 10 + uDigit;
    }
    *puValue = uValue;
    return 1;
}

typedef int (*XdlCommandMain)(int argc, char** argv);

// argv[0] of a command's main is the command's name.
struct XdlCommand
{
    const char* pszName;
    const char* pszUsage;
    XdlCommandMain pfnMain;
    XdlCommand* pNext;
};

void XdlRegisterCommand(XdlCommand* pCommand);

struct XdlCommandRegistrar
{
    XdlCommandRegistrar(XdlCommand* pCommand) { XdlRegisterCommand(pCommand); }
};

#define XDL_COMMAND(id, name, usage, fn)                  \
    static XdlCommand s_XdlCommand_##id = {name, usage, fn, nullptr}; \
    static XdlCommandRegistrar s_XdlRegistrar_##id(&s_XdlCommand_##id)

#endif
