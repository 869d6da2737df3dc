// A certificate authority made at test time, and the server certificates it signs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/bench/files.h"

namespace bench {

struct CertificateOptions {
    // Subject alternative names: IP literals become IP entries, everything else a DNS entry
    // (wildcards such as "*.s3.amazonaws.com" included).
    std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
    // Valid from two days ago until yesterday.
    bool expired = false;
};

// PEM files of a server certificate and its private key.
struct ServerCertificate {
    std::string certFile;
    std::string keyFile;
};

// A throwaway CA with an EC P-256 key, kept in a temporary directory of its own that goes with it.
// Give caFile() to the tool as SSL_CERT_FILE. A certificate "signed by a different CA" is one
// issued by a second TestCa; one "for a wrong host" is one issued with other names.
class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& caFile() const { return caFile_; }
    ServerCertificate issue(const CertificateOptions& options = {});

private:
    struct Keys;
    TempDir dir_;
    std::unique_ptr<Keys> keys_;
    std::string caFile_;
    long issued_ = 0;
};

}  // namespace bench
