// trust_certificate add|remove FILE: adds the PEM certificate in FILE to the current user's ROOT
// store, or removes it from there. The fixture of the HTTP tests runs it in the build's own Wine
// prefix, as a program of its own: under Wine a process that adds a root sees it only in later
// processes, the store keeps a change only once it is closed, and only its registry store (not
// the system store, whose deletions go to a copy) removes one.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "facility/win/system.h"

namespace {

int failed(const char* what) {
  std::fprintf(stderr, "trust_certificate: %s: %s\n", what, ostrin::win::last_error_text().c_str());
  return 1;
}

std::vector<BYTE> der_of(const std::string& pem) {
  DWORD size = 0;
  const auto length = static_cast<DWORD>(pem.size());
  if (!::CryptStringToBinaryA(pem.c_str(), length, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
    return {};
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.c_str(), length, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr))
    return {};
  return der;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trust_certificate add|remove FILE\n");
    return 2;
  }
  const std::string_view action = argv[1];
  std::ifstream in(std::filesystem::path(argv[2]), std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  const std::vector<BYTE> der = der_of(pem.str());
  if (der.empty()) return failed("no certificate in the file");
  const HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                           CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) return failed("CertOpenStore");
  const auto size = static_cast<DWORD>(der.size());
  bool done = false;
  if (action == "add") {
    done = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  } else if (const PCCERT_CONTEXT wanted =
                 ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size)) {
    const PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                              CERT_FIND_EXISTING, wanted, nullptr);
    done = found == nullptr || ::CertDeleteCertificateFromStore(found);  // frees `found`
    ::CertFreeCertificateContext(wanted);
  }
  if (!done) return failed(argv[1]);
  if (!::CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG)) return failed("CertCloseStore");
  return 0;
}
