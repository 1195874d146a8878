// AES-128-GCM for libsrtp2's AEAD_AES_128_GCM profile, computed by OpenSSL. Debian's libsrtp2
// does its cryptography through NSS, which builds and frees a PKCS#11 context (allocations, a
// lock) for every packet; this cipher keeps one OpenSSL context per libsrtp2 cipher instance, so a
// protect is the AES and GHASH work and little else. libsrtp2 keeps the protocol: key derivation,
// roll-over counter, IV, replay window, packet layout.
//
// It is added to the cipher table of our private copy of libsrtp2 (linked into the layer, its
// names our own) through the table's own extension call, under an id of our own. Nothing else in
// the host process that uses libsrtp2 sees that table, and it goes with our code.
//
// Threads: registration is once per copy of the layer, from whichever thread makes its first SRTP session;
// each cipher instance is used by one libsrtp2 session, which its owner locks.
#pragma once

#include <cstdint>

namespace rtc::impl {

// The cipher-table id our AES-128-GCM is registered under (libsrtp2 uses small numbers).
constexpr uint32_t kOpenSslAesGcm128CipherId = 0x54560006;

// Registers the cipher once. False when libsrtp2 refused it (its known-answer tests failed):
// sessions then take libsrtp2's own AES-GCM, which speaks the same on the wire.
bool openSslAesGcmRegistered();

}  // namespace rtc::impl
