// httptls: reads the listener's certificate and key and checks the pair with GnuTLS.
#include "platform/http/httptls.h"

#include <errno.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/trace/trace.h"

namespace {

// Loading runs in a fixed order: both files are read whole into memory, each text is parsed on its
// own, and only then are the two tried together, so the message can blame one file before it
// blames the pair. The small helpers return 0 or a negative GnuTLS code, and load turns the first
// failure into a sentence and status 6. The key text is wiped on each failing path; after success
// it stays in the object until wipeKey or the destructor runs.
Trace_Anchor traceAnchor = TRACE_ANCHOR("http");

// A certificate chain or a key is a few kilobytes; a file far larger is not one.
constexpr long kLargestPemFile = 1024 * 1024;

// Reads the whole file `path` into *text. False with *fault saying why.
bool readPem(const std::string& path, std::string* text, std::string* fault) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    *fault = std::string("cannot be read: ") + strerror(errno);
    return false;
  }
  // The size and type come from the open descriptor, not from the path, so they describe the very
  // file that is read below even if the path is replaced meanwhile.
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    *fault = "is not a regular file";
    return false;
  }
  if (st.st_size > kLargestPemFile) {
    fclose(f);
    *fault = "is larger than 1 MiB: no PEM file of a certificate or key is";
    return false;
  }
  text->assign(static_cast<size_t>(st.st_size), '\0');
  // An empty string skips fread. A file that shrank since fstat gives fewer bytes than its size
  // and is refused below; bytes added since then are not read.
  size_t got = text->empty() ? 0 : fread(&(*text)[0], 1, text->size(), f);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed || got != text->size()) {
    *fault = "cannot be read whole";
    return false;
  }
  if (text->empty()) {
    *fault = "is empty";
    return false;
  }
  return true;
}

// Borrows the string's buffer without copying it, so the datum is valid only while `text` lives
// unchanged. The const_cast only satisfies the C type; the importers here just read the data.
gnutls_datum_t datumOf(const std::string& text) {
  gnutls_datum_t d;
  d.data = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
  d.size = static_cast<unsigned>(text.size());
  return d;
}

// 0 when `text` holds at least one PEM certificate, else the GnuTLS error.
int parseCertificates(const std::string& text) {
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  gnutls_datum_t d = datumOf(text);
  // On success the call returns the number of certificates and allocates both the array and its
  // elements, hence the two-step release below. The final return turns a positive count into 0: a
  // chain of three gives rc 3 and result 0.
  int rc = gnutls_x509_crt_list_import2(&list, &count, &d, GNUTLS_X509_FMT_PEM, 0);
  if (rc >= 0) {
    for (unsigned i = 0; i < count; i++) gnutls_x509_crt_deinit(list[i]);
    gnutls_free(list);
    if (count == 0) rc = GNUTLS_E_NO_CERTIFICATE_FOUND;
  }
  return rc < 0 ? rc : 0;
}

// 0 when `text` holds an unencrypted PEM private key, else the GnuTLS error.
int parseKey(const std::string& text) {
  gnutls_x509_privkey_t key = nullptr;
  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return rc;
  gnutls_datum_t d = datumOf(text);
  // No password is passed, so an encrypted key fails to import instead of prompting for one.
  rc = gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_x509_privkey_deinit(key);
  return rc < 0 ? rc : 0;
}

// 0 when the key belongs to the first certificate, else the GnuTLS error.
int matchPair(const std::string& cert, const std::string& key) {
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return rc;
  gnutls_datum_t c = datumOf(cert), k = datumOf(key);
  // Loading the pair into throwaway credentials makes GnuTLS compare the key with the certificate;
  // a mismatch has its own code, which load words separately.
  rc = gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(cred);
  return rc < 0 ? rc : 0;
}

void wipe(std::string* text) {
  // The bytes are overwritten before clear(), which by itself would only reset the length.
  // gnutls_memset is used because a plain memset of a buffer about to be dropped may be optimised
  // away.
  if (!text->empty()) gnutls_memset(&(*text)[0], 0, text->size());
  text->clear();
}

}  // namespace

HttpTlsPair::~HttpTlsPair() { wipeKey(); }

void HttpTlsPair::wipeKey() { wipe(&key_); }

int HttpTlsPair::load(const char* certSetting, const std::string& certPath,
                      const char* keySetting, const std::string& keyPath, std::string* problem) {
  cert_.clear();
  // An earlier key is zeroed before readPem assigns to the string, since a reallocation there
  // would free the old buffer with the key still in it.
  wipeKey();
  const std::string certName = std::string(certSetting) + "=" + certPath;
  const std::string keyName = std::string(keySetting) + "=" + keyPath;
  std::string fault;
  if (!readPem(certPath, &cert_, &fault)) {
    *problem = certName + " " + fault + " (name the server's certificate, a PEM file)";
    return 6;
  }
  if (!readPem(keyPath, &key_, &fault)) {
    // A read that broke off may have left part of the key in the buffer.
    wipeKey();
    *problem = keyName + " " + fault + " (name the certificate's private key, a PEM file)";
    return 6;
  }
  int rc = parseCertificates(cert_);
  if (rc != 0) {
    *problem = certName + " holds no PEM certificate: " + gnutls_strerror(rc);
    wipeKey();
    return 6;
  }
  rc = parseKey(key_);
  if (rc != 0) {
    *problem = keyName + " holds no unencrypted PEM private key: " + gnutls_strerror(rc) +
               " (an encrypted key must be decrypted first, e.g. openssl pkey -in KEY -out KEY2)";
    wipeKey();
    return 6;
  }
  rc = matchPair(cert_, key_);
  if (rc != 0) {
    *problem = rc == GNUTLS_E_CERTIFICATE_KEY_MISMATCH
                   ? "the key of " + keyName + " does not belong to the certificate of " +
                         certName + " (give the key the certificate was made for)"
                   : certName + " and " + keyName + " cannot be used together: " +
                         gnutls_strerror(rc);
    wipeKey();
    return 6;
  }
  struct stat st;
  // Loose permissions are only traced and do not fail the load. Mode 0640 leaves 040 after the
  // mask and is reported; 0600 leaves 0.
  if (stat(keyPath.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    Trace_Printf(&traceAnchor, TRACE_ERROR,
                 "%s may be read by other users: a private key should be readable by the "
                 "server's user only (chmod 600)",
                 keyName.c_str());
  }
  return 0;
}
