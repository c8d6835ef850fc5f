// The probe program of the HTTPS test (https_check.py):
//   https_get_probe URL                 one HttpGet: prints "ok <body>" or "failed <error>"
//   https_get_probe --trust CA.der      adds the test CA to the current user's Root store
//   https_get_probe --distrust CA.der   removes it again
// Wine's certificate checks see a Root certificate added in an earlier process only, so trusting
// and fetching are separate runs. A test tool: the product never touches the Root store.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/ui_strings.h"
#include "host/update/http_get.h"

int wmain(int argc, wchar_t** argv);

namespace {

std::vector<BYTE> ReadBytes(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::vector<BYTE>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

int Fetch(const std::string& url) {
    std::string body, error;
    const bool ok = quillspring::HttpGet(url, body, error, 5000);
    std::printf("%s %s\n", ok ? "ok" : "failed", ok ? body.c_str() : error.c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

int ChangeRoot(const std::vector<BYTE>& der, bool trust) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store || der.empty()) {
        std::printf("failed to open the Root store (err=%lu)\n", GetLastError());
        return 2;
    }
    bool done = false;
    if (trust) {
        done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    } else if (PCCERT_CONTEXT wanted = CertCreateCertificateContext(
                   X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()))) {
        BYTE hash[20];
        DWORD size = sizeof hash;
        CRYPT_HASH_BLOB blob{size, hash};
        PCCERT_CONTEXT found = nullptr;
        if (CertGetCertificateContextProperty(wanted, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
            found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                               &blob, nullptr);
        }
        // Deleting frees the found context. Wine reports the deletion but keeps the
        // certificate in the registry, where the next process finds it again: the registry key
        // (named by the SHA-1 hash) goes too.
        done = found && CertDeleteCertificateFromStore(found) != FALSE;
        wchar_t key[128];
        int at =
            swprintf(key, 128, L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\");
        for (DWORD i = 0; i < size && at > 0; ++i)
            at += swprintf(key + at, 128 - at, L"%02X", hash[i]);
        const LSTATUS removed = RegDeleteTreeW(HKEY_CURRENT_USER, key);
        done = done && (removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND);
        CertFreeCertificateContext(wanted);
    }
    const DWORD err = GetLastError();
    CertCloseStore(store, 0);
    std::printf("%s (err=%lu)\n", done ? "done" : "failed", done ? 0ul : err);
    return done ? 0 : 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2) return Fetch(quillspring::Utf16ToUtf8(argv[1]));
    if (argc == 3 && std::wstring(argv[1]) == L"--trust")
        return ChangeRoot(ReadBytes(argv[2]), true);
    if (argc == 3 && std::wstring(argv[1]) == L"--distrust") {
        return ChangeRoot(ReadBytes(argv[2]), false);
    }
    std::fprintf(stderr, "usage: https_get_probe URL | --trust CA.der | --distrust CA.der\n");
    return 2;
}
