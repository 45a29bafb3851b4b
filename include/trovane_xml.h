// Start-up and shut-down of the XML libraries the XAdES and XML-encryption functions use (libxml2,
// the XML Security Library and its CryptoAPI backend, trovane_xmlsec_mscrypto.h).
//
// The exported XAdES functions start the libraries themselves on their first call, once per
// process. A host that uses libxml2 or the XML Security Library itself as well runs that start-up
// before its own use with pthread_once(&libxml_init_once, ...) semantics: any exported XAdES call
// does. UnLoadXMLLibs is for a host that wants the libraries shut down before it exits; after it
// every XAdES and XML-encryption function of this process fails with
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE), and the libraries are not started again.
#pragma once

#include <pthread.h>

extern "C" {
// The once-flag of the start-up (statically in the not-yet-run state).
extern pthread_once_t libxml_init_once;
}

// Shuts the XML libraries down for good in this process (nothing when they never started).
void UnLoadXMLLibs();
