// While recording, the test program's operator delete keeps a copy of each small block
// it frees, so that a test can tell whether secret bytes were wiped before their
// memory went back to the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtctest::freed {

void startRecording();
void stopRecording();
// Whether a block freed while recording held `secret` (at any offset).
bool sawFreed(const std::vector<uint8_t>& secret);

}  // namespace rtctest::freed
