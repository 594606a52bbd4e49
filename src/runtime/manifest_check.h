#pragma once
// The start-up check of the compiled-in manifest, kept cheap: every run of the
// launcher pays for it before it looks at its command line.
#include <string_view>

#include "common/result.h"

// Succeeds exactly when parseRuntimeManifest accepts `json`, and returns its error
// otherwise. A well-formed manifest is settled by one pass over the bytes that
// builds nothing; whatever that pass is not sure of (escapes beyond the simple ones,
// non-ASCII text, null members, repeated keys, deep nesting) goes to the full parse.
Result<> checkRuntimeManifest(std::string_view json);

// The single pass alone: true only for documents that parseRuntimeManifest accepts;
// false also for many that it accepts too.
bool manifestSurelyValid(std::string_view json);
