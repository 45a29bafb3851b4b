// The library's chain policies (signature, time-stamp signing, OCSP signing) as the clients below
// the validation engine reach them: the engine, which implements them, hands over its installer
// when the library starts, and a client asks for the policies before a check under one of them.
#pragma once

#include "win32/win32.h"

namespace Trovane {

// Keeps install as the way to put the policies in place.
void HandOverChainPolicies(BOOL(WINAPI* install)(void));

// Puts the policies in place unless they are (after the platform dropped them, again): what the
// installer returns; FALSE with ERROR_INVALID_STATE when none was handed over.
BOOL InstallChainPolicies();

}  // namespace Trovane
