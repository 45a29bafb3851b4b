// The configuration store's model and its file format (described in support/support.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/private.h"

namespace trv {
namespace config {

enum class Type { number, flag, text, list };

struct Value {
    Type type = Type::number;
    long number = 0;  // number, and flag as 0 or 1
    std::string text;
    std::vector<std::string> items;
    std::string spelling;  // the path as last written, for saving
};

// Values by normalised path (ASCII letters folded to lower case).
using Values = std::map<std::string, Value>;

// Checks a value path and folds it to its key; false for a path the store refuses.
bool normalise(std::string_view path, std::string* key);

struct ParseError {
    size_t line = 0;
    const char* message = "";
};

// Parses the whole file; on error *out is left as it was and *error names the first bad line.
bool parse(std::string_view text, Values* out, ParseError* error);

// The file text for the values, which parse reads back to the same values.
std::string serialise(const Values& values);

// ---- the process-wide store (registry.cpp) ----

// Counts changes of the store (loading included); it loads the store first when needed.
uint64_t generation();
// Value lookups for other parts of the support library; false when missing or of another type.
bool get_number(std::string_view path, long* value);
bool get_text(std::string_view path, std::string* value);

}  // namespace config
}  // namespace trv
