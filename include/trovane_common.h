// Shared utilities of the library exported for host applications: trace contexts, error texts,
// hexadecimal dumps and radix conversion of big numbers given as text.
#pragma once

#include "atl/atlstr.h"
#include "support/support.h"
#include "util/blob.h"

// Trace contexts of the library, opened at load time and closed at exit; null means tracing into
// that context is off.
extern "C" {
extern TSupportDbContext_* tsp_db_ctx;
extern TSupportDbContext_* ocsp_db_ctx;
extern TSupportDbContext_* cades_db_ctx;
extern TSupportDbContext_* ades_db_ctx;
extern TSupportDbContext_* xades_db_ctx;
}

// The text of an error code in English or, for a Russian language id (or a neutral one in a
// process whose LC_MESSAGES starts with ru_RU), in Russian, as a wide string without
// a trailing line break. Every code the library returns has a text in both languages; an unknown
// code gets "Internal error." (never fails). The result is a value: nothing to free.
ATL::CStringT<wchar_t, ATL::StrTraitATL<wchar_t, ATL::ChTraitsCRT<wchar_t> > > GetErrorMessage(
    int code, unsigned int languageId);

// A dump of the bytes, eight per line: hexadecimal column, four spaces, printable column.
ATL::CStringT<char, ATL::StrTraitATL<char, ATL::ChTraitsCRT<char> > > GetFormattedHexString(
    Trovane::CBlob data);

// True for the bytes 33 to 126, which the dump shows as themselves.
bool IsPrintForHex(unsigned char c);

// Appends the decimal digits of a number given as "0x"-prefixed hexadecimal text to result. 0 on
// success, -12 when the digits cannot be allocated, another non-zero status when the text is not a
// number or too large; result is changed only on success.
int ConvertHexToDecimal(
    const char* number,
    ATL::CStringT<char, ATL::StrTraitATL<char, ATL::ChTraitsCRT<char> > >& result);
// Appends "0x" and the hexadecimal digits of a number given as decimal text to result; results as
// ConvertHexToDecimal.
int ConvertDecimalToHex(
    const char* number,
    ATL::CStringT<char, ATL::StrTraitATL<char, ATL::ChTraitsCRT<char> > >& result);
