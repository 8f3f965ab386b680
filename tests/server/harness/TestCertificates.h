// The throw-away certificates of scripts/make-test-cert.sh, made once per
// test process in a temporary directory of its own and removed at its end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace msntest {

class TestCertificates {
 public:
  // Empty paths when they could not be made (the test then fails on them).
  static const TestCertificates& get() {
    static TestCertificates certificates;
    return certificates;
  }
  std::string ca() const { return directory_ + "/ca.pem"; }
  std::string otherCa() const { return directory_ + "/other-ca.pem"; }
  std::string serverCert() const { return directory_ + "/server.pem"; }
  std::string serverKey() const { return directory_ + "/server.key"; }
  bool made() const { return made_; }

 private:
  TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "replybot-cert-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    const std::string command = std::string("bash '") + MAKE_TEST_CERT_SCRIPT + "' '" + directory_ + "'";
    made_ = std::system(command.c_str()) == 0;
  }
  ~TestCertificates() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  std::string directory_;
  bool made_ = false;
};

}  // namespace msntest
