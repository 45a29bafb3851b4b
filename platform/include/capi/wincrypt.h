// The CryptoAPI of the platform: one include for every area.
#pragma once

#include "capi/base.h"
#include "capi/cert.h"
#include "capi/chain.h"
#include "capi/msg.h"
#include "capi/net.h"
#include "capi/prov.h"
#include "capi/revocation.h"
