// Included by every header under src/asn1: the value classes' coding bridge and traits may change
// with the ASN.1 runtime. The system's subsystems built on the object model (every one but the XML
// backend) and white-box tests, which define TRV_ASN1_PRIVATE, may see them.
#pragma once

#ifndef TRV_ASN1_PRIVATE
#error "ASN.1 value-class header: only the system's subsystems may include it"
#endif
