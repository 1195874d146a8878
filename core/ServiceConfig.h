#pragma once

#include <juce_core/juce_core.h>
#include <string>

namespace tv
{
// Base URL of the signaling service (scheme and host, no trailing slash). A build-time constant;
// tests may replace it in-process through TestSeams.h.
juce::String serviceBaseUrl();

// CA bundle for every libcurl request; empty means the system's default trust store.
std::string caBundlePath();

// Percent-encodes one URL path segment: every UTF-8 byte but the unreserved A-Z a-z 0-9 - . _ ~
// becomes %XX, so an id can never add a path level, a query or a fragment. Ids we make ourselves come
// out unchanged.
juce::String escapePathSegment (const juce::String& segment);

// False for an id that is empty or made of dots alone: "." and ".." name path levels, and their
// escaped forms are folded the same way by URL parsers, so such an id is refused, never sent.
bool isUsablePathSegment (const juce::String& segment);

// How long a destroyed processor still gives a session DELETE that has not reached the service:
// short, so the host's unload stays short whatever the network does. Tests may lengthen it.
int64_t unsentDeleteGraceMs();
// How long a destroyed processor waits for the reply of a session DELETE that did go out (never less
// than the grace above): the host's unload stays under a second whatever the service does. Tests may
// lengthen it.
int64_t unloadDeleteGraceMs();

// Applies the CA bundle (when one is set) to a libcurl easy handle. Peer verification stays on.
void applyCaBundle (void* curlEasyHandle);
} // namespace tv
