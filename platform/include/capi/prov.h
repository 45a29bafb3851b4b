// CryptoAPI providers, keys, hashes, signatures and ciphers.
#pragma once

#include "capi/base.h"
