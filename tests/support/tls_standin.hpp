#pragma once

// An HTTPS model-service stand-in with a throwaway self-signed certificate for 127.0.0.1,
// made with the openssl program in a temporary folder when constructed. The server is
// tests/support/standin.py run by python3 in a child process (it answers in the OpenAI chat
// format). Destroying the object stops the child and removes the folder.

#include <sys/types.h>

#include <string>

namespace quorvel::testing {

class TlsStandIn {
 public:
  // Throws std::runtime_error when openssl or python3 is missing or the server does not come
  // up within a few seconds.
  TlsStandIn();
  ~TlsStandIn();
  TlsStandIn(const TlsStandIn&) = delete;
  TlsStandIn& operator=(const TlsStandIn&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:{port}"
  const std::string& certificate_file() const { return cert_; }
  const std::string& folder() const { return dir_; }

 private:
  void stop();

  std::string dir_;
  std::string cert_;
  pid_t server_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::testing
