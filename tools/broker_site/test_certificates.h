// Certificates made at test time: a test CA with a server certificate for
// 127.0.0.1/localhost, one for another host name, and one from an untrusted CA.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace broker {

struct CertificateSet {
  std::filesystem::path caCert;
  std::filesystem::path serverCert, serverKey;        // 127.0.0.1 and localhost, from the test CA
  std::filesystem::path wrongHostCert, wrongHostKey;  // "wrong-host.invalid", from the test CA
  std::filesystem::path untrustedCA;
  std::filesystem::path untrustedCert, untrustedKey;  // 127.0.0.1, from the untrusted CA
};

// Writes the PEM files into dir; nothing (and error set) on failure.
std::optional<CertificateSet> makeTestCertificates(const std::filesystem::path& dir, std::string& error);

}  // namespace broker
