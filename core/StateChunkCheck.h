#pragma once

// Looks at a project-state chunk before JUCE's XML parser sees it. That parser recurses once per
// nested element, expands the entities a document type declares without limit and applies whatever
// it read before a chunk ends, so a chunk that is too large, nested too deeply, cut short, or that
// declares or refers to entities (beyond XML's five and character references) is refused here and
// changes nothing. Pure function; any thread.

#include <cstddef>

namespace tvy
{
// Tags (every '<', comments and the header included) in the whole text: a real chunk has two.
constexpr int kMaxStateTags = 256;

// Far above a real chunk (a few hundred bytes), far below what strains the parser.
constexpr int kMaxStateChunkBytes = 64 * 1024;

// The state is one flat element; a few levels are left for what a later version might add.
constexpr int kMaxStateNesting = 8;

// Why the chunk must not be parsed, as text for the log, or nullptr when it may be. A chunk that is
// not in the framework's binary XML form at all is left to the parser, which ignores it.
const char* whyStateChunkIsRefused (const void* data, int sizeInBytes);
} // namespace tvy
