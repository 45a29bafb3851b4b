// CryptoAPI certificates, CRLs, stores, properties, OID information and object coding.
#pragma once

#include "capi/base.h"
