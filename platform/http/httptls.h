// httptls: the certificate and private key of the HTTPS listener, read from their PEM files
// and checked with GnuTLS (the library libmicrohttpd speaks TLS through) before the listener
// gets them, so that a start with a wrong pair fails with a message naming the file and its
// fault instead of a bare "cannot listen". The key is wiped from memory once the listener has
// loaded it, and when the pair is destroyed.
#ifndef ORVANE_PLATFORM_HTTPTLS_H
#define ORVANE_PLATFORM_HTTPTLS_H

#include <string>

class HttpTlsPair {
 public:
  HttpTlsPair() = default;
  ~HttpTlsPair();
  HttpTlsPair(const HttpTlsPair&) = delete;
  HttpTlsPair& operator=(const HttpTlsPair&) = delete;

  // Reads the certificate (chain) of `certPath` and the private key of `keyPath` (named by
  // the settings `certSetting` and `keySetting`, for the messages) and checks that each
  // parses and that the key belongs to the certificate. 0, or 6 with *problem saying which
  // file is wrong, how, and what to do.
  int load(const char* certSetting, const std::string& certPath, const char* keySetting,
           const std::string& keyPath, std::string* problem);

  // The PEM texts, NUL-terminated, as libmicrohttpd takes them; empty before load.
  const char* cert() const { return cert_.c_str(); }
  const char* key() const { return key_.c_str(); }

  // Overwrites the key's text with zeros and empties it.
  void wipeKey();

 private:
  std::string cert_;
  std::string key_;
};

#endif
