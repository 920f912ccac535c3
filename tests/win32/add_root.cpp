// Adds a test CA (a PEM file) to the current user's "ROOT" store, or takes
// it out again: how the https runs under Wine make the system trust their
// own root.
//   add_root.exe add|remove ca.pem
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "remove") != 0))
    {
        fprintf(stderr, "usage: add_root add|remove ca.pem\n");
        return 2;
    }
    FILE* pFile = fopen(argv[2], "rb");
    if (!pFile)
    {
        fprintf(stderr, "add_root: cannot open %s\n", argv[2]);
        return 1;
    }
    std::string strPem;
    char szChunk[4096];
    size_t uRead = 0;
    while ((uRead = fread(szChunk, 1, sizeof(szChunk), pFile)) > 0)
        strPem.append(szChunk, uRead);
    fclose(pFile);

    DWORD dwSize = 0;
    if (!CryptStringToBinaryA(strPem.c_str(), (DWORD)strPem.size(), CRYPT_STRING_BASE64HEADER, nullptr, &dwSize,
                              nullptr, nullptr))
    {
        fprintf(stderr, "add_root: %s is no PEM certificate (%lu)\n", argv[2], GetLastError());
        return 1;
    }
    std::vector<BYTE> Der(dwSize);
    CryptStringToBinaryA(strPem.c_str(), (DWORD)strPem.size(), CRYPT_STRING_BASE64HEADER, Der.data(), &dwSize,
                         nullptr, nullptr);

    HCERTSTORE hStore =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!hStore)
    {
        fprintf(stderr, "add_root: the user's ROOT store does not open (%lu)\n", GetLastError());
        return 1;
    }
    int nResult = 1;
    if (strcmp(argv[1], "add") == 0)
    {
        if (CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, Der.data(), dwSize,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            nResult = 0;
        else
            fprintf(stderr, "add_root: the certificate was not added (%lu)\n", GetLastError());
    }
    else
    {
        PCCERT_CONTEXT pCertificate = CertCreateCertificateContext(X509_ASN_ENCODING, Der.data(), dwSize);
        PCCERT_CONTEXT pFound = pCertificate ? CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0,
                                                                          CERT_FIND_EXISTING, pCertificate, nullptr)
                                             : nullptr;
        // Gone already is as good as taken out.
        nResult = (!pFound || CertDeleteCertificateFromStore(pFound)) ? 0 : 1;
        if (pCertificate)
            CertFreeCertificateContext(pCertificate);
    }
    CertCloseStore(hStore, 0);
    return nResult;
}
