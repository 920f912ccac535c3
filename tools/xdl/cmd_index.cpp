// xdl index: builds an index file from a folder, and lists one as the
// downloader loads it.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "FileIndex.h"
#include "FileMgr.h"
#include "IndexWriter.h"
#include "QZPlatform.h"
#include "QZStandIn.h"
#include "XOs.h"
#include "XOsFile.h"
#include "Xdl.h"

namespace fs = std::filesystem;

// Tries at a temporary name that nobody else uses.
#define XDL_TEMPORARY_TRIES 100

// ---------------------------------------------------------------- paths

// The bytes of a file name as the index stores them: what the file system
// holds on POSIX, UTF-8 on Windows.
static std::string NameBytes(const fs::path& Path)
{
    return Path.u8string();
}

// Name bytes as the OS layer takes them; stray bytes round-trip.
static XWString WideName(const std::string& strBytes)
{
    XT2W Wide(strBytes.data(), strBytes.size(), XENCODE_UTF8_RAW);
    return XWString(Wide.c_str(), Wide.length());
}

// A file found by the walk, kept under two names: Path opens it on disk, while strRelative is what
// the checks see and what goes into the index as its key.
struct XFoundFile
{
    fs::path Path;
    std::string strRelative;  // name bytes joined by "/"
};

// Every regular file below strRoot; symbolic links are not followed.
static bool FindFiles(const fs::path& Root, std::vector<XFoundFile>* pFiles, std::string* pstrError)
{
    // Folders still to be read, each with the prefix for the names inside it. The prefix is empty
    // for the root and otherwise ends in "/", so a file "a.bin" in the subfolder "ui" becomes
    // "ui/" + "a.bin". An explicit stack instead of recursion keeps deep trees off the call stack;
    // files come out in the order the folders are popped, which is not sorted.
    std::vector<std::pair<fs::path, std::string> > Pending;
    std::error_code ec;
    // status() follows links, so the root itself may be a link to a folder, although links below
    // it are left out.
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
        // One unreadable folder fails the whole walk, since an index that silently lacked its
        // files would look complete.
        if (ec)
        {
            *pstrError = "cannot read folder " + NameBytes(Folder) + ": " + ec.message();
            return false;
        }
        for (; it != fs::directory_iterator(); it.increment(ec))
        {
            const fs::directory_entry& Entry = *it;
            // symlink_status() describes the link and not its target. A link is then neither a
            // folder nor a regular file and matches no branch below, which also keeps a link to a
            // parent folder from making the walk endless.
            fs::file_status LinkStatus = Entry.symlink_status(ec);
            if (ec)
                break;
            std::string strRelative = strPrefix + NameBytes(Entry.path().filename());
            if (fs::is_directory(LinkStatus))
                Pending.push_back(std::make_pair(Entry.path(), strRelative + "/"));
            else if (fs::is_regular_file(LinkStatus))
                pFiles->push_back(XFoundFile{Entry.path(), strRelative});
        }
        // Reached both by the break above and by a failed increment(), which turns the iterator
        // into the end iterator and so ends the loop as if the folder were finished. Without this
        // check a half-read folder would pass for a whole one.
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
    XWString strPath = WideName(NameBytes(Path));
    XOS_FILE hFile = XOsFileOpen(strPath.c_str(), XOS_FILE_READ);
    uLong uCrc = crc32(0L, Z_NULL, 0);
    uint64_t uOffset = 0;
    size_t uRead = 0;
    bool bOk = true;
    if (hFile == XOS_INVALID_FILE)
    {
        *pstrError = "cannot open " + NameBytes(Path) + ": " + strerror(errno);
        return false;
    }
    // A read that does not fill the buffer marks the end of the file. A file of exactly 65536
    // bytes takes a second pass that reads 0 bytes, which leaves the CRC as it is. An empty file
    // ends after one pass with the CRC of no data, 0.
    do
    {
        bOk = XOsFileReadAt(hFile, s_byBuffer, sizeof(s_byBuffer), uOffset, &uRead) != 0;
        uCrc = crc32(uCrc, s_byBuffer, (uInt)uRead);
        uOffset += uRead;
    } while (bOk && uRead == sizeof(s_byBuffer));
    *puBytes += uOffset;
    XOsFileClose(hFile);
    if (!bOk)
    {
        *pstrError = "cannot read " + NameBytes(Path);
        return false;
    }
    *puCrc = (uint32_t)uCrc;
    return true;
}

static bool IsControlCharacter(QZWCHAR wcUnit)
{
    // The cast keeps the 16 bits of the unit and drops a sign extension, so that a high unit
    // cannot turn into a huge number. The second range covers DEL and the C1 controls, 0x7F to
    // 0x9F; a tab (0x09) or newline (0x0A) would break the tab-separated lines of the list
    // command.
    unsigned int uUnit = (uint16_t)wcUnit;
    return uUnit < 0x20 || (uUnit >= 0x7F && uUnit <= 0x9F);
}

// Why no lookup could reach the file, or its line could not be listed; null
// when neither.
static const char* UnreachableReason(const std::string& strRelative)
{
    XWString strPath = WideName(strRelative);
    XWString strCleaned = strPath;
    // Searched in the bytes before any clean-up: a backslash is an ordinary character in a POSIX
    // name, so one name could otherwise be taken for a folder and a file.
    if (strRelative.find('\\') != std::string::npos)
        return "a name holds \"\\\", which lookups take as a separator";
    for (QZWCHAR wcUnit : strPath)
    {
        if (IsControlCharacter(wcUnit))
            return "a name holds a control character, and the listings are one line per file";
    }
    // The game's names go through this clean-up before they are stored.
    NormalizeFileName(strCleaned);
    // The clean-up is used as a test: if it changes the path, the stored name and the name on disk
    // would differ.
    if (strCleaned != strPath)
        return "the path begins or ends with a blank, which the game's names lose";
    // The length counts UTF-16 units and not bytes or characters: "é" is two bytes but one unit,
    // and a character outside the basic plane is two units.
    if (strPath.length() > MAX_LOOKUP_PATH)
        return "the path is longer than 255 UTF-16 code units";
    return nullptr;
}

// A name beside the output that no one else's file has: it is created
// exclusively, and another name is tried while one exists.
static XOS_FILE CreateTemporary(const std::string& strOutput, XWString* pstrTemporary)
{
    // Seeded once per process, so the tries of one run differ and two runs at the same time are
    // unlikely to pick the same names.
    static std::mt19937 s_Random(std::random_device{}());
    XOS_FILE hFile = XOS_INVALID_FILE;
    for (int nTry = 0; nTry < XDL_TEMPORARY_TRIES; ++nTry)
    {
        char szSuffix[32];
        // Eight hex digits with leading zeros: the number 42 gives ".0000002a.tmp", which fits the
        // buffer with room to spare.
        snprintf(szSuffix, sizeof(szSuffix), ".%08x.tmp", (unsigned int)s_Random());
        *pstrTemporary = WideName(strOutput + szSuffix);
        hFile = XOsFileOpen(pstrTemporary->c_str(), XOS_FILE_WRITE | XOS_FILE_CREATE | XOS_FILE_EXCLUSIVE);
        // Only a name already taken is worth another try; a missing folder or a lack of rights
        // would fail the same way again. errno stays as the open left it for the caller's message,
        // also when all tries are used up.
        if (hFile != XOS_INVALID_FILE || errno != EEXIST)
            break;
    }
    return hFile;
}

// Puts the bytes under a temporary name in the same folder and then moves that file over
// strOutput. Until the replacement succeeds, an older index at strOutput stays whole, whatever
// fails before it.
static bool WriteAtomically(const std::string& strOutput, const std::string& strBytes, std::string* pstrError)
{
    XWString strOutputPath = WideName(strOutput);
    XWString strTemporary;
    XOS_FILE hFile = CreateTemporary(strOutput, &strTemporary);
    XOsFileChunk Chunk = {strBytes.data(), strBytes.size()};
    if (hFile == XOS_INVALID_FILE)
    {
        *pstrError = "cannot create a temporary file beside " + strOutput + ": " + strerror(errno);
        return false;
    }
    bool bOk = XOsFileWriteAt(hFile, &Chunk, 1, 0) != 0;
    // The content must reach the disk before the name is switched; otherwise a power cut could
    // leave the new name on a file with missing data.
    bOk = bOk && XOsFileSync(hFile);
    // The close stands on the left so that it runs even after a failed write or sync; its own
    // failure counts too, since it can report a late write error.
    bOk = XOsFileClose(hFile) && bOk;
    bOk = bOk && XOsFileReplace(strTemporary.c_str(), strOutputPath.c_str());
    if (!bOk)
    {
        *pstrError = "cannot write " + strOutput + ": " + strerror(errno);
        // Removed after the message is built, because the removal may change errno.
        XOsFileRemove(strTemporary.c_str());
        return false;
    }
    // The new name on the disk too; the file is in place either way.
    XOsFileSyncFolderOf(strOutputPath.c_str());
    return true;
}

// An index written into the folder it describes must not list itself on
// the next build.
static void SkipOutputFile(const std::string& strOutput, std::vector<XFoundFile>* pFiles)
{
    std::error_code ec;
    // weakly_canonical() accepts a path whose last part does not exist yet, which is the usual
    // case on a first build. It also resolves links and "..", so "x/../out.idx" and "out.idx"
    // compare equal.
    fs::path Output = fs::weakly_canonical(fs::u8path(strOutput), ec);
    if (ec)
        return;
    // Walks backwards, so erasing an entry shifts just those already looked at.
    for (size_t i = pFiles->size(); i > 0; --i)
    {
        const fs::path& Path = (*pFiles)[i - 1].Path;
        // Comparing the last name first spares resolving the full path of nearly every file on
        // disk.
        if (Path.filename() != Output.filename())
            continue;
        fs::path Canonical = fs::weakly_canonical(Path, ec);
        if (!ec && Canonical == Output)
            pFiles->erase(pFiles->begin() + (ptrdiff_t)(i - 1));
    }
}

// Goes through four stages: parse the arguments, find the files, check and hash each one into the
// writer, then write the index. The output is touched in the last stage alone, so any refusal or
// read error leaves an older index as it was. Returns 0 on success and 1 otherwise.
static int IndexBuild(int argc, char** argv)
{
    const char* pszDir = nullptr;
    const char* pszOutput = nullptr;
    // Kept apart from uStamp because "--stamp 0" is a valid request and could not be told from no
    // option by the value.
    int bFixedStamp = 0;
    uint32_t uStamp = 0;
    std::vector<XFoundFile> Files;
    std::string strError;
    XIndexWriter Writer;
    uint64_t uBytes = 0;
    bool bProgress = XOsIsTerminal(stderr) != 0;
    std::string strIndex;

    for (int i = 2; i < argc; ++i)
    {
        // An "-o" or "--stamp" at the very end has no value, fails the i + 1 test and falls
        // through to the unexpected-argument message, as does a second folder.
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            pszOutput = argv[++i];
        else if (strcmp(argv[i], "--stamp") == 0 && i + 1 < argc)
        {
            const char* pszValue = argv[++i];
            unsigned long long uValue = 0;
            if (!XdlParseDecimal(pszValue, UINT32_MAX, &uValue))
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

    // Must come before the loop below, or the previous index would be hashed and listed.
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
        // Redrawn at files 1, 65, 129 and so on, and at the last one, so the final line shows the
        // full count.
        if (bProgress && (i % 64 == 0 || i + 1 == Files.size()))
            fprintf(stderr, "\rindexing: %zu/%zu files, %.1f MiB", i + 1, Files.size(),
                    (double)uBytes / (1024.0 * 1024.0));
    }
    if (bProgress && !Files.empty())
        fprintf(stderr, "\n");

    // The || skips the writing when the index could not be built; strError then holds the message
    // of whichever step failed.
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

// Prints number, stamp, CRC and path, separated by tabs. A file without a block gets "-" for stamp
// and CRC, so the columns stay in place for scripts that split the line.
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
    // Set before the load so that messages logged while loading show up on stderr and stay out of
    // the listing on stdout.
    QZ_SetLogSink(StderrLogSink, nullptr);
    XFileIndex* pIndex = new XFileIndex;
    XT2W Path(argv[2], XENCODE_UTF8_RAW);
    // Starts as failure; only a complete walk sets it to 0.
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
            fprintf(stderr, "xdl index list: %s\n", XDL_LISTING_STOPPED);
    }
    // Buffered output may fail only here, for instance on a full disk, and a cut-off listing must
    // not count as success.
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
