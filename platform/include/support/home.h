// The platform home for the platform's own areas (configuration, certificate stores, key
// containers, URL cache). Names that come from outside (a store name, a container name, a file
// name from the configuration) go through safe_name before they become part of a path, so that
// nothing can leave the home.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace trv {

// $TROVANE_HOME when set and not empty, else "$HOME/.trovane" (the password database's home when
// HOME is unset). Read on every call, so a process that changes the variable sees the new home.
// Throws ERROR_PATH_NOT_FOUND (as an HRESULT) when no home can be named.
std::string platform_home();

// The variable the home is named by: $TROVANE_HOME when set and not empty (own is then true), else
// $HOME; null when neither is set (the password database then names it). Read on every call.
const char* home_variable(bool& own);

// True for a name that can be one path component inside the home: not empty, at most 255 bytes,
// valid UTF-8, not "." or "..", no '/', '\\' or control character.
bool safe_name(std::string_view name);

// The home joined with the given components, each checked by safe_name; throws
// ERROR_INVALID_NAME (as an HRESULT) for an unsafe one. Nothing is created.
std::string home_path(std::initializer_list<std::string_view> components);

// Like home_path, and creates the home and every directory component with mode 0700 when
// missing. Returns the directory's path.
std::string make_home_dir(std::initializer_list<std::string_view> components);

}  // namespace trv
