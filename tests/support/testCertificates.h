// Certificates made at test time with OpenSSL: a CA, and pairs it signs with a chosen serial
// and validity, written as PEM files into a directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace orvo {

struct TestPair {
  std::string certificateFile;
  std::string keyFile;
};

class TestAuthority {
 public:
  // A self-signed CA named `name`; its certificate goes to <dir>/<name>-ca.pem.
  TestAuthority(std::filesystem::path dir, std::string name);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& certificateFile() const { return certificateFile_; }
  // A pair for 127.0.0.1 and localhost (usable by a server or a client) with this serial,
  // valid from `from` to `to` around now; files <dir>/<name>.pem and <dir>/<name>-key.pem.
  TestPair issue(const std::string& name, long serial,
                 std::chrono::seconds from = -std::chrono::hours(1),
                 std::chrono::seconds to = std::chrono::hours(24 * 30)) const;

 private:
  struct Keys;
  std::filesystem::path dir_;
  std::string certificateFile_;
  std::unique_ptr<Keys> keys_;
};

}  // namespace orvo
