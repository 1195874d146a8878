#pragma once

// The self-signed certificate every listener connection of a manager presents in its DTLS
// handshake: RSA 2048, serial 1, CN "TorvelVey" as subject and issuer, valid 365 days from now,
// signed with SHA-256. Kept as PEM text in memory only; nothing is written to disk.

#include <string>

namespace tv::webrtc
{
// Fills both texts (certificate PEM, unencrypted PKCS#8 key PEM) and returns true; on any OpenSSL
// failure writes an error line, leaves both empty and returns false. Any thread.
bool makeSelfSignedCertificate (std::string& certPem, std::string& keyPem);
} // namespace tv::webrtc
