// ReplaceAll: every occurrence of a pattern in a text, replaced left to right.
#pragma once

#include <cstdint>

#include "base/TEXTOPS.h"

namespace talvero {

// Replaces every occurrence of pattern in text by replacement, left to right,
// never looking back into an inserted replacement. replaced becomes -1 when at
// least one occurrence was replaced, else 0; emptyPattern becomes -1 when the
// pattern is empty (text unchanged), else 0. A pattern equal to the replacement
// leaves the text unchanged with replaced 0. Fails with "Illegal function call"
// when a replacement would make the text longer than 32,767 characters.
void ReplaceAll(Text& text, const Text& pattern, const Text& replacement,
                std::int16_t& replaced, std::int16_t& emptyPattern);

}  // namespace talvero
