// The kernel's watch over a directory, for readers outside the stores that keep what they found
// there (or did not find) while nothing in it changed.
#pragma once

#include <memory>
#include <string>

namespace trv::capi {

struct PathWatch;

// A watch over the absolute path dir and each directory along it (down to where it ends, when it
// does not exist yet); null when the kernel cannot tell this process of their changes.
std::shared_ptr<const PathWatch> watch_directory(const std::string& dir);

// Whether no entry of the directory (or of one along its path) changed since the watch was set.
// Within one call, as for the stores, the answer is that of the call's first check.
bool directory_unchanged(const PathWatch& watch);

}  // namespace trv::capi
