// xdl index: builds an index file from a folder, and lists one as the
// downloader loads it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "FileIndex.h"
#include "IndexWriter.h"
#include "QZPlatform.h"
#include "QZStandIn.h"
#include "Xdl.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// ------------------------------------------------------ platform pieces

static bool IsTerminal(FILE* pFile)
{
#if defined(_WIN32)
    return _isatty(_fileno(pFile)) != 0;
#else
    return isatty(fileno(pFile)) != 0;
#endif
}

// The bytes of a file name as the index stores them: what the file system
// holds on POSIX, UTF-8 on Windows.
static std::string NameBytes(const fs::path& Path)
{
#if defined(_WIN32)
    return Path.u8string();
#else
    return Path.string();
#endif
}

static FILE* OpenPath(const fs::path& Path, bool bWrite)
{
#if defined(_WIN32)
    return _wfopen(Path.c_str(), bWrite ? L"wb" : L"rb");
#else
    return fopen(Path.c_str(), bWrite ? "wb" : "rb");
#endif
}

static bool SyncFile(FILE* pFile)
{
    if (fflush(pFile) != 0)
        return false;
#if defined(_WIN32)
    return _commit(_fileno(pFile)) == 0;
#else
    return fsync(fileno(pFile)) == 0;
#endif
}

struct XFoundFile
{
    fs::path Path;
    std::string strRelative;  // name bytes joined by "/"
};

// Every regular file below strRoot; symbolic links are not followed.
static bool FindFiles(const fs::path& Root, std::vector<XFoundFile>* pFiles, std::string* pstrError)
{
    std::vector<std::pair<fs::path, std::string> > Pending;
    std::error_code ec;
    fs::file_status Status = fs::status(Root, ec);
    if (ec || !fs::is_directory(Status))
    {
        *pstrError = "not a folder: " + NameBytes(Root);
        return false;
    }
    Pending.push_back(std::make_pair(Root, std::string()));
    while (!Pending.empty())
    {
        fs::path Folder = Pending.back().first;
        std::string strPrefix = Pending.back().second;
        Pending.pop_back();
        fs::directory_iterator it(Folder, ec);
        if (ec)
        {
            *pstrError = "cannot read folder " + NameBytes(Folder) + ": " + ec.message();
            return false;
        }
        for (; it != fs::directory_iterator(); it.increment(ec))
        {
            const fs::directory_entry& Entry = *it;
            fs::file_status LinkStatus = Entry.symlink_status(ec);
            if (ec)
                break;
            std::string strRelative = strPrefix + NameBytes(Entry.path().filename());
            if (fs::is_directory(LinkStatus))
                Pending.push_back(std::make_pair(Entry.path(), strRelative + "/"));
            else if (fs::is_regular_file(LinkStatus))
                pFiles->push_back(XFoundFile{Entry.path(), strRelative});
        }
        if (ec)
        {
            *pstrError = "cannot read folder " + NameBytes(Folder) + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// --------------------------------------------------------------- build

// CRC32 of a file's content, read in pieces.
static bool FileCrc(const fs::path& Path, uint32_t* puCrc, uint64_t* puBytes, std::string* pstrError)
{
    static unsigned char s_byBuffer[64 * 1024];
    FILE* pFile = OpenPath(Path, false);
    uLong uCrc = crc32(0L, Z_NULL, 0);
    size_t uRead = 0;
    if (!pFile)
    {
        *pstrError = "cannot open " + NameBytes(Path) + ": " + strerror(errno);
        return false;
    }
    while ((uRead = fread(s_byBuffer, 1, sizeof(s_byBuffer), pFile)) > 0)
    {
        uCrc = crc32(uCrc, s_byBuffer, (uInt)uRead);
        *puBytes += uRead;
    }
    bool bOk = !ferror(pFile);
    fclose(pFile);
    if (!bOk)
    {
        *pstrError = "cannot read " + NameBytes(Path);
        return false;
    }
    *puCrc = (uint32_t)uCrc;
    return true;
}

// Why no lookup could reach the file, or null when one can.
static const char* UnreachableReason(const std::string& strRelative)
{
    if (strRelative.find('\\') != std::string::npos)
        return "a name holds \"\\\", which lookups take as a separator";
    XT2W Wide(strRelative.data(), strRelative.size(), XENCODE_UTF8_RAW);
    if (Wide.length() > MAX_LOOKUP_PATH)
        return "the path is longer than 255 UTF-16 code units";
    return nullptr;
}

static bool WriteAtomically(const std::string& strOutput, const std::string& strBytes, std::string* pstrError)
{
    fs::path Output = fs::u8path(strOutput);
    fs::path Temporary = fs::u8path(strOutput + ".tmp");
    std::error_code ec;
    FILE* pFile = OpenPath(Temporary, true);
    if (!pFile)
    {
        *pstrError = "cannot create " + NameBytes(Temporary) + ": " + strerror(errno);
        return false;
    }
    bool bOk = fwrite(strBytes.data(), 1, strBytes.size(), pFile) == strBytes.size();
    bOk = SyncFile(pFile) && bOk;
    bOk = fclose(pFile) == 0 && bOk;
    if (bOk)
    {
        fs::rename(Temporary, Output, ec);
        bOk = !ec;
    }
    if (!bOk)
    {
        *pstrError = "cannot write " + strOutput;
        fs::remove(Temporary, ec);
    }
    return bOk;
}

// An index written into the folder it describes must not list itself (nor
// its temporary) on the next build.
static void SkipOutputFile(const std::string& strOutput, std::vector<XFoundFile>* pFiles)
{
    std::error_code ec;
    fs::path Output = fs::weakly_canonical(fs::u8path(strOutput), ec);
    if (ec)
        return;
    fs::path Temporary = Output;
    Temporary += ".tmp";
    for (size_t i = pFiles->size(); i > 0; --i)
    {
        const fs::path& Path = (*pFiles)[i - 1].Path;
        if (Path.filename() != Output.filename() && Path.filename() != Temporary.filename())
            continue;
        fs::path Canonical = fs::weakly_canonical(Path, ec);
        if (!ec && (Canonical == Output || Canonical == Temporary))
            pFiles->erase(pFiles->begin() + (ptrdiff_t)(i - 1));
    }
}

static int IndexBuild(int argc, char** argv)
{
    const char* pszDir = nullptr;
    const char* pszOutput = nullptr;
    int bFixedStamp = 0;
    uint32_t uStamp = 0;
    std::vector<XFoundFile> Files;
    std::string strError;
    XIndexWriter Writer;
    uint64_t uBytes = 0;
    bool bProgress = IsTerminal(stderr);
    std::string strIndex;

    for (int i = 2; i < argc; ++i)
    {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            pszOutput = argv[++i];
        else if (strcmp(argv[i], "--stamp") == 0 && i + 1 < argc)
        {
            char* pszEnd = nullptr;
            const char* pszValue = argv[++i];
            errno = 0;
            unsigned long long uValue = strtoull(pszValue, &pszEnd, 10);
            if (!*pszValue || *pszEnd || errno || uValue > UINT32_MAX || pszValue[0] == '-')
            {
                fprintf(stderr, "xdl index build: --stamp takes a number from 0 to 4294967295, not '%s'\n",
                        pszValue);
                return 1;
            }
            uStamp = (uint32_t)uValue;
            bFixedStamp = 1;
        }
        else if (argv[i][0] != '-' && !pszDir)
            pszDir = argv[i];
        else
        {
            fprintf(stderr, "xdl index build: unexpected argument '%s'\n", argv[i]);
            return 1;
        }
    }
    if (!pszDir || !pszOutput)
    {
        fprintf(stderr, "usage: xdl index build DIR -o FILE [--stamp N]\n");
        return 1;
    }

    if (!FindFiles(fs::u8path(pszDir), &Files, &strError))
    {
        fprintf(stderr, "xdl index build: %s\n", strError.c_str());
        return 1;
    }

    SkipOutputFile(pszOutput, &Files);

    for (size_t i = 0; i < Files.size(); ++i)
    {
        const XFoundFile& File = Files[i];
        const char* pszReason = UnreachableReason(File.strRelative);
        if (pszReason)
        {
            if (bProgress)
                fprintf(stderr, "\n");
            fprintf(stderr, "xdl index build: refusing \"%s\": %s\n", File.strRelative.c_str(), pszReason);
            return 1;
        }

        XIndexEntry Entry;
        Entry.strPath = File.strRelative;
        if (!FileCrc(File.Path, &Entry.uCrc, &uBytes, &strError))
        {
            if (bProgress)
                fprintf(stderr, "\n");
            fprintf(stderr, "xdl index build: %s\n", strError.c_str());
            return 1;
        }
        // Without a given stamp the content's CRC serves: it changes when
        // the content does.
        Entry.uStamp = bFixedStamp ? uStamp : Entry.uCrc;
        if (!Writer.Add(Entry, &strError))
        {
            fprintf(stderr, "xdl index build: %s\n", strError.c_str());
            return 1;
        }
        if (bProgress && (i % 64 == 0 || i + 1 == Files.size()))
            fprintf(stderr, "\rindexing: %zu/%zu files, %.1f MiB", i + 1, Files.size(),
                    (double)uBytes / (1024.0 * 1024.0));
    }
    if (bProgress && !Files.empty())
        fprintf(stderr, "\n");

    if (!Writer.BuildScrambled(&strIndex, &strError) || !WriteAtomically(pszOutput, strIndex, &strError))
    {
        fprintf(stderr, "xdl index build: %s\n", strError.c_str());
        return 1;
    }
    fprintf(stderr, "xdl index build: %zu files, %zu bytes written to %s\n", Files.size(), strIndex.size(),
            pszOutput);
    return 0;
}

// ---------------------------------------------------------------- list

static void StderrLogSink(void* pvContext, int nLevel, const char* pszUtf8Text)
{
    fprintf(stderr, "%s\n", pszUtf8Text);
}

struct XListContext
{
    XFileIndex* pIndex;
    FILE* pOut;
};

static int ListFileCallback(const QZWCHAR* pszFullPath, const QZWCHAR* pszName, int nFileIndex, void* pvContext)
{
    XListContext* pContext = (XListContext*)pvContext;
    const XIndexBlock* pBlock = pContext->pIndex->GetBlock(nFileIndex);
    XW2T Path(pszFullPath, XENCODE_UTF8_RAW);
    if (pBlock)
        fprintf(pContext->pOut, "%d\t%u\t%08x\t", nFileIndex, (unsigned)pBlock->uStamp, (unsigned)pBlock->uCrc);
    else
        fprintf(pContext->pOut, "%d\t-\t-\t", nFileIndex);
    fwrite(Path.c_str(), 1, Path.length(), pContext->pOut);
    fputc('\n', pContext->pOut);
    return 1;
}

static int IndexList(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: xdl index list FILE\n");
        return 1;
    }
    QZ_SetLogSink(StderrLogSink, nullptr);
    XFileIndex* pIndex = new XFileIndex;
    XT2W Path(argv[2], XENCODE_UTF8_RAW);
    int nResult = 1;
    if (!pIndex->Load(Path))
    {
        fprintf(stderr, "xdl index list: cannot load %s\n", argv[2]);
    }
    else
    {
        XListContext Context = {pIndex, stdout};
        if (pIndex->m_RootFolder.Traverse(ListFileCallback, &Context, QZW("")))
            nResult = 0;
        else
            fprintf(stderr, "xdl index list: the listing stopped at a path too long to show\n");
    }
    if (fflush(stdout) != 0)
        nResult = 1;
    delete pIndex;
    QZ_SetLogSink(nullptr, nullptr);
    return nResult;
}

// ------------------------------------------------------------- command

static int IndexMain(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "build") == 0)
        return IndexBuild(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "list") == 0)
        return IndexList(argc, argv);
    fprintf(stderr, "usage: xdl index build DIR -o FILE [--stamp N]\n       xdl index list FILE\n");
    return 1;
}

XDL_COMMAND(index, "index", "index {build DIR -o FILE [--stamp N] | list FILE}", IndexMain);
