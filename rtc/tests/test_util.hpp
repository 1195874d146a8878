// Helpers shared by the rtc tests.
#pragma once

#include "rtc/rtc.hpp"

#include <string>
#include <utility>

namespace rtctest {

// An RSA-2048 self-signed certificate and its PKCS#8 key, as PEM text (the form the
// plug-in hands to the layer).
std::pair<std::string, std::string> makeRsaCertificatePem(const std::string& commonName = "TorvelVey");

// A small CA and a server certificate signed by it for `host` (DNS name or IP),
// written as PEM files into `dir`: ca.pem, server.pem, server.key.
void makeTestPki(const std::string& dir, const std::string& host);

// How many file descriptors this process has open.
size_t openDescriptors();

// A private temporary directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

}  // namespace rtctest
