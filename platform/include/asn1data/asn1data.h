// The type library: every module of asn1data (and ASN1CADES). See asn1rt/asn1rt.h for the
// conventions of the generated structures, control classes, copy and table-constraint functions.
#pragma once

#include "asn1data/cades.h"
#include "asn1data/cmp.h"
#include "asn1data/cms.h"
#include "asn1data/ess.h"
#include "asn1data/gost.h"
#include "asn1data/ocsp.h"
#include "asn1data/pkix.h"
#include "asn1data/tsp.h"
