/*
 * Builds scrambled index bytes for tests in memory, from entries or from plain bytes, and then
 * writes them to disk; a failure is recorded in the running test and returned as false or an empty
 * string.
 */
#include "IndexBuilder.h"

#include <stdio.h>

#include <gtest/gtest.h>

std::string BuildIndexBytes(const std::vector<XIndexEntry>& Entries)
{
    XIndexWriter Writer;
    std::string strError;
    std::string strBytes;
    for (const XIndexEntry& Entry : Entries)
    {
        if (!Writer.Add(Entry, &strError))
        {
            ADD_FAILURE() << "index entry refused: " << strError;
            return std::string();
        }
    }
    if (!Writer.BuildScrambled(&strBytes, &strError))
    {
        ADD_FAILURE() << "index not built: " << strError;
        return std::string();
    }
    return strBytes;
}

bool WriteBytesFile(const std::string& strPath, const std::string& strBytes)
{
    FILE* pFile = fopen(strPath.c_str(), "wb");
    if (!pFile)
    {
        ADD_FAILURE() << "cannot create " << strPath;
        return false;
    }
    bool bOk = fwrite(strBytes.data(), 1, strBytes.size(), pFile) == strBytes.size();
    // fclose() stands before the && so that the file is closed even after a short write; it also
    // flushes the buffer, so a write error may show only here.
    bOk = fclose(pFile) == 0 && bOk;
    if (!bOk)
        ADD_FAILURE() << "cannot write " << strPath;
    return bOk;
}

bool WriteIndexFile(const std::string& strPath, const std::vector<XIndexEntry>& Entries)
{
    std::string strBytes = BuildIndexBytes(Entries);
    // Leaves before the file is opened, because mode "wb" would empty a file already at this path.
    if (strBytes.empty())
        return false;
    return WriteBytesFile(strPath, strBytes);
}

bool WritePlainIndexFile(const std::string& strPath, const std::string& strPlain)
{
    std::string strBytes = strPlain;
    XScrambleIndex(strBytes);
    return WriteBytesFile(strPath, strBytes);
}
