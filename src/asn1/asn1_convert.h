// Conversions between the library's own value forms and those of the ASN.1 runtime: object
// identifiers, wide and narrow text, big-integer text, GeneralizedTime and UTCTime texts, and the
// generated AlgorithmIdentifier structure. Failures raise ATL::CAtlException; nothing traces.
#pragma once

#include <string>

#include "asn1/private.h"
#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"
#include "util/blob.h"
#include "util/datetime.h"
#include "util/strings.h"
#include "win32/winerror.h"

namespace Trovane {
namespace ASN1 {

class CBigInteger;
class CAlgorithmIdentifier;

// HRESULTs of the coding layer.
constexpr HRESULT kHrCoding = CRYPT_E_ASN1_INTERNAL;    // an encode or decode failed
constexpr HRESULT kHrCtxtMemory = CRYPT_E_ASN1_MEMORY;  // a runtime context allocation failed

// Raises the HRESULT of a negative runtime status (0x80093106 for memory, else 0x80093101).
[[noreturn]] void throwStatus(int status);

// ---- object identifiers -------------------------------------------------------------------------
// 0 when text was read into oid, 1 when it was refused (oid is then not to be used).
int str2oid(const char* text, ASN1OBJID* oid);
// Writes the dotted text with its terminating zero byte into out; always returns 1.
int oid2str(Trovane::CBlob& out, const ASN1OBJID* oid);
// Refused text raises 0x80070057.
ASN1OBJID toASN1OBJID(const char* text);
Trovane::CStringProxy toOID(const ASN1OBJID& oid);

// ---- text ---------------------------------------------------------------------------------------
// Narrow text is in code page 0 (UTF-8 here). The narrow buffer is sized from the converted text,
// not one byte per wide character, so that any text converts. A failed conversion raises the
// thread's last error as an HRESULT. A null pointer gives the empty text.
std::string tostring(const wchar_t* text);
// Text in 16-bit units (UTF-16; surrogate pairs are joined before the conversion).
std::string tostring(const unsigned short* text);
std::wstring towstring(const char* text);
std::string tostring(int n);
std::wstring towstring(int n);

// ---- big integers -------------------------------------------------------------------------------
// Big-integer text: "0x" and two hexadecimal digits per content octet, two's complement.
void BigIntegerToString(const CBigInteger& value, Trovane::CBlob& out);
// Refuses text that is not "0x" followed by at least one hexadecimal digit with 0x80093101 and
// leaves out unchanged. An odd number of digits is read as if a "0" came first.
void StringToBigInteger(const char* text, CBigInteger& out);
void ASN1StringToBigInteger(const char* text, CBigInteger& out);
const char* BigIntegerToASN1String(ASN1CTXT* ctxt, const CBigInteger& value);
// The big-integer text of value as a non-negative INTEGER: four octets, most significant first,
// with a leading 00 octet when the top bit is set (so that the INTEGER stays positive).
const char* DWORDToASN1BigInteger(ASN1CTXT* ctxt, unsigned int value);
// The value of a non-negative big integer that fits 32 bits (redundant leading zero octets are
// allowed); a larger or negative value raises 0x80070057, bad text 0x80093101.
unsigned int ASN1BigIntegerToDWORD(const char* text);
// Adds one to a big-endian byte array in place; the carry is dropped once the byte at index stop
// has wrapped to 0x00.
void ASN1T_BigInt_inc(unsigned char* bytes, int length, int stop);

// ---- times --------------------------------------------------------------------------------------
// GeneralizedTime text of time in ctxt; with round, brought to the nearest whole second.
const char* DateToASN1GeneralizedTime(ASN1CTXT* ctxt, const Trovane::CDateTime& time, bool round);
// The text that timeObject (UTCTime or GeneralizedTime) makes of the fields of time, milliseconds
// dropped. A field the object refuses (for UTCTime a year outside 1950-2049) raises 0x80093101.
std::string GetASN1CTimeString(const Trovane::CDateTime& time, ASN1CTime& timeObject);

// ---- algorithm identifiers ----------------------------------------------------------------------
// A new generated AlgorithmIdentifier in ctxt. Null or empty parameters are left absent; others
// must be one complete encoding that the type library's table accepts for the algorithm. A
// refused OID text or parameters raise 0x80093101, a failed allocation 0x80093106.
asn1data::ASN1T_AlgorithmIdentifier* ASN1T_AlgorithmIdentifier_set(
    ASN1CTXT* ctxt, const char* algorithm, const Trovane::CBlob* parameters);
// Fills out through its (virtual) put_algorithm and put_parameters.
void ASN1T_AlgorithmIdentifier_get(CAlgorithmIdentifier& out,
                                   const asn1data::ASN1T_AlgorithmIdentifier& in);

}  // namespace ASN1
}  // namespace Trovane
