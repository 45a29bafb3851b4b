// Conversions between the library's value forms and those of the ASN.1 runtime.
#include "asn1/asn1_convert.h"

#include <cstring>
#include <vector>

#include "asn1/algorithm.h"
#include "atl/atlexcept.h"
#include "win32/last_error.h"

namespace Trovane {
namespace ASN1 {

// Converts object identifiers, text, big integers, times and algorithm identifiers between plain
// library values and the structures or strings of the ASN.1 runtime. Results for the runtime are
// built in locals first and then copied into the caller's ASN1CTXT, which owns the memory behind
// the returned pointers. Big integers pass through one text form, "0x" and hexadecimal digits,
// which the DWORD helpers build on. Refusals surface as ATL exceptions carrying an HRESULT, except
// in str2oid, whose return value its callers turn into the HRESULT that suits them.
void throwStatus(int status) {
    ATL::AtlThrow(status == ASN_E_NOMEM ? kHrCtxtMemory : kHrCoding);
}

namespace {

// The thread's last error as an HRESULT; a failure that left no last error is still a failure.
[[noreturn]] void throwLastError() {
    ATL::AtlThrow(trv::hresult_of_last_error());
}

}  // namespace

// ---- object identifiers -------------------------------------------------------------------------

int str2oid(const char* text, ASN1OBJID* oid) {
    if (oid == nullptr) {
        return 1;
    }
    // Cleared before the text is looked at, so null text leaves an identifier with no arcs.
    oid->numids = 0;
    if (text == nullptr) {
        return 1;
    }
    return rtOidFromText(text, oid) == ASN_OK ? 0 : 1;
}

int oid2str(Trovane::CBlob& out, const ASN1OBJID* oid) {
    // A null oid is treated as empty text, so out then holds just the terminating zero byte.
    Trovane::CStringProxy text = oid != nullptr ? toOID(*oid) : Trovane::CStringProxy();
    // The length counts the terminator: "1.2.3" gives 6 bytes.
    out.assign(reinterpret_cast<const unsigned char*>(text.c_str()), text.length() + 1);
    return 1;
}

ASN1OBJID toASN1OBJID(const char* text) {
    ASN1OBJID oid{};
    if (str2oid(text, &oid) != 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return oid;
}

Trovane::CStringProxy toOID(const ASN1OBJID& oid) {
    // An identifier without arcs is not an error here; it gives empty text.
    if (oid.numids == 0) {
        return Trovane::CStringProxy();
    }
    // Must come before the conversion, because buf is sized for at most ASN_K_MAXSUBIDS arcs.
    if (oid.numids > ASN_K_MAXSUBIDS) {
        ATL::AtlThrow(kHrCoding);
    }
    // Each arc takes at most ten digits and a dot.
    char buf[ASN_K_MAXSUBIDS * 11 + 1];
    // A negative result is a runtime status; otherwise it is the text length passed on below.
    int n = rtOidToText(&oid, buf, sizeof(buf));
    if (n < 0) {
        throwStatus(n);
    }
    return Trovane::CStringProxy(buf, (size_t)n);
}

// ---- text ---------------------------------------------------------------------------------------

std::string tostring(const wchar_t* text) {
    if (text == nullptr || *text == 0) {
        return std::string();
    }
    // Length -1 makes the call measure up to and including the terminator, so a single U+00E9
    // needs 3 bytes in UTF-8: two for the character and one for the zero.
    int size = WideCharToMultiByte(0, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        // Raised directly after the failed call, since another API call could overwrite the
        // thread's last error.
        throwLastError();
    }
    std::vector<char> buf((size_t)size, 0);
    if (WideCharToMultiByte(0, 0, text, -1, buf.data(), size, nullptr, nullptr) <= 0) {
        throwLastError();
    }
    // Built from the pointer, so the string ends at the terminator and does not contain it.
    return std::string(buf.data());
}

std::string tostring(const unsigned short* text) {
    size_t n = 0;
    // Counts 16-bit units, not characters: the pair D83D DE00 counts as 2 and is joined into one
    // four-byte UTF-8 character. A null pointer counts as 0 units.
    while (text != nullptr && text[n] != 0) {
        ++n;
    }
    static_assert(sizeof(unsigned short) == sizeof(uint16_t), "16-bit text units");
    std::string out;
    if (rtUTF16ToUTF8(reinterpret_cast<const uint16_t*>(text), n, &out) != ASN_OK) {
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));  // a lone surrogate
    }
    return out;
}

std::wstring towstring(const char* text) {
    if (text == nullptr || *text == 0) {
        return std::wstring();
    }
    // The same two passes as in tostring: measure with the terminator, then convert into a buffer
    // of exactly that size.
    int size = MultiByteToWideChar(0, 0, text, -1, nullptr, 0);
    if (size <= 0) {
        throwLastError();
    }
    std::vector<wchar_t> buf((size_t)size, 0);
    if (MultiByteToWideChar(0, 0, text, -1, buf.data(), size) <= 0) {
        throwLastError();
    }
    return std::wstring(buf.data());
}

std::string tostring(int n) {
    return std::to_string(n);
}

std::wstring towstring(int n) {
    return towstring(tostring(n).c_str());
}

// ---- big integers -------------------------------------------------------------------------------

void BigIntegerToString(const CBigInteger& value, Trovane::CBlob& out) {
    // The content octets 01 00 (256) become "0x0100", stored as 7 bytes with the terminator.
    std::string text = "0x" + value.get_value().writeToHexString(Trovane::CBlob::HexPlain);
    out.assign(reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1);
}

void StringToBigInteger(const char* text, CBigInteger& out) {
    // The tests run left to right and stop at the first mismatch, so text shorter than three
    // characters is not read past its terminator. An upper-case "0X" is refused.
    if (text == nullptr || text[0] != '0' || text[1] != 'x' || text[2] == '\0') {
        ATL::AtlThrow(kHrCoding);
    }
    std::string digits(text + 2);
    // "0x123" is read as 01 23. The added digit also settles the sign: "0xFFF" becomes 0F FF,
    // which is positive, whereas "0xFF" is the single octet FF, which is -1.
    if (digits.size() % 2 != 0) {
        digits.insert(digits.begin(), '0');
    }
    Trovane::CBlob bytes;
    try {
        bytes.readFromHexString(digits);
    } catch (const ATL::CAtlException&) {
        ATL::AtlThrow(kHrCoding);  // not hexadecimal digits
    }
    out = CBigInteger(bytes);
}

void ASN1StringToBigInteger(const char* text, CBigInteger& out) {
    StringToBigInteger(text, out);
}

namespace {

// Copies the text, terminator included, into memory of ctxt, because the local blob is gone on
// return. The caller picks the HRESULT for a failed allocation, as the two users report different
// ones.
const char* textToCtxt(ASN1CTXT* ctxt, const CBigInteger& value, HRESULT memoryError) {
    Trovane::CBlob text;
    BigIntegerToString(value, text);
    const unsigned char* p = rtMemHeapDup(ctxt, text.pbData(), text.cbData());
    if (p == nullptr) {
        ATL::AtlThrow(memoryError);
    }
    return reinterpret_cast<const char*>(p);
}

}  // namespace

const char* BigIntegerToASN1String(ASN1CTXT* ctxt, const CBigInteger& value) {
    return textToCtxt(ctxt, value, kHrCtxtMemory);
}

const char* DWORDToASN1BigInteger(ASN1CTXT* ctxt, unsigned int value) {
    unsigned char bytes[5] = {0, (unsigned char)(value >> 24), (unsigned char)(value >> 16),
                              (unsigned char)(value >> 8), (unsigned char)value};
    // Four octets, and a leading 00 when the top bit would make the INTEGER negative.
    bool padded = (value & 0x80000000u) != 0;
    // 0x80000001 takes all five octets and becomes "0x0080000001"; 1 skips the spare zero octet
    // and becomes "0x00000001".
    CBigInteger big(padded ? bytes : bytes + 1, padded ? 5 : 4);
    return textToCtxt(ctxt, big, E_OUTOFMEMORY);
}

unsigned int ASN1BigIntegerToDWORD(const char* text) {
    CBigInteger big;
    StringToBigInteger(text, big);
    const unsigned char* p = big.pbData();
    size_t n = big.cbData();
    // The sign has to be tested before leading zeros are stripped: 00 80 00 00 00 is 2147483648,
    // while 80 00 00 00 is negative and refused.
    if (n != 0 && (p[0] & 0x80) != 0) {
        ATL::AtlThrow(E_INVALIDARG);  // negative
    }
    while (n > 0 && p[0] == 0) {
        ++p;
        --n;
    }
    // Counts significant octets only, which also keeps the sum below from overflowing 32 bits.
    // Zero has none left and yields 0.
    if (n > 4) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    unsigned int value = 0;
    for (size_t i = 0; i < n; ++i) {
        value = value * 256 + p[i];
    }
    return value;
}

void ASN1T_BigInt_inc(unsigned char* bytes, int length, int stop) {
    if (bytes == nullptr) {
        return;
    }
    // Works from the last byte towards the first. 01 FF FF with stop 0 becomes 02 00 00; with stop
    // 1 it becomes 01 00 00, because the carry ends at index 1. A byte at stop that is not FF is
    // still incremented, and an array of FF bytes with no stop reached wraps to zeros.
    for (int i = length - 1; i >= 0; --i) {
        if (bytes[i] != 0xFF) {
            ++bytes[i];
            return;
        }
        bytes[i] = 0x00;
        if (i == stop) {
            return;  // the carry is dropped here
        }
    }
}

// ---- times --------------------------------------------------------------------------------------

const char* DateToASN1GeneralizedTime(ASN1CTXT* ctxt, const Trovane::CDateTime& time, bool round) {
    Trovane::CDateTime t = time;
    if (round) {
        // Adding a whole second lets the carry run through the other fields: 12:59:59.500 becomes
        // 13:00:00.500, and the rebuild below drops the remaining 500 milliseconds.
        if (t.millisecond() >= 500) {
            t += Trovane::CDateTimeSpan::OneSecond();
        }
        t = Trovane::CDateTime(t.year(), t.month(), t.day(), t.hour(), t.minute(), t.second());
    }
    std::string text = t.getGeneralizedTime();
    const unsigned char* p =
        rtMemHeapDup(ctxt, reinterpret_cast<const unsigned char*>(text.c_str()), text.size() + 1);
    if (p == nullptr) {
        ATL::AtlThrow(kHrCtxtMemory);
    }
    return reinterpret_cast<const char*>(p);
}

std::string GetASN1CTimeString(const Trovane::CDateTime& time, ASN1CTime& timeObject) {
    // Clears whatever the caller's object held from an earlier use before the fields are set one
    // by one.
    timeObject.clear();
    if (timeObject.setYear((int)time.year()) < 0 || timeObject.setMonth((int)time.month()) < 0 ||
        timeObject.setDay((int)time.day()) < 0 || timeObject.setHour((int)time.hour()) < 0 ||
        timeObject.setMinute((int)time.minute()) < 0 ||
        timeObject.setSecond((int)time.second()) < 0) {
        ATL::AtlThrow(kHrCoding);
    }
    size_t length = timeObject.getTextLength();
    if (length == 0) {
        ATL::AtlThrow(kHrCoding);
    }
    // One byte more than the text length, for the terminator.
    std::vector<char> buf(length + 1, 0);
    if (timeObject.getText(buf.data(), buf.size()) < 0 || buf[0] == 0) {
        ATL::AtlThrow(kHrCoding);
    }
    return std::string(buf.data());
}

// ---- algorithm identifiers ----------------------------------------------------------------------

asn1data::ASN1T_AlgorithmIdentifier* ASN1T_AlgorithmIdentifier_set(
    ASN1CTXT* ctxt, const char* algorithm, const Trovane::CBlob* parameters) {
    // Belongs to ctxt from here on, so the throws below do not release it.
    auto* result = rtNew<asn1data::ASN1T_AlgorithmIdentifier>(ctxt);
    if (result == nullptr) {
        ATL::AtlThrow(kHrCtxtMemory);
    }
    asn1data::ASN1T_AlgorithmIdentifier tmp{};
    if (str2oid(algorithm, &tmp.algorithm) != 0) {
        ATL::AtlThrow(kHrCoding);
    }
    // Holds the temporary parameters. It is declared outside the block because tmp points into its
    // memory until the copy into ctxt is done.
    ASN1BERDecodeBuffer scratch;
    if (parameters != nullptr && !parameters->empty()) {
        ASN1CTXT* sc = scratch.getCtxtPtr();
        tmp.parameters = rtNew<ASN1TOpenType>(sc);
        if (tmp.parameters == nullptr) {
            ATL::AtlThrow(kHrCtxtMemory);
        }
        int st = rtSetOpenType(sc, tmp.parameters, parameters->pbData(), parameters->cbData());
        if (st < 0) {
            throwStatus(st);
        }
        // Checks the parameters against the table for this algorithm; absent parameters skip the
        // check.
        if (asn1data::asn1DTC_AlgorithmIdentifier(sc, &tmp) != 0) {
            ATL::AtlThrow(kHrCoding);
        }
    }
    // Copies into ctxt, so that result does not depend on scratch, which is destroyed on return.
    int st = asn1data::asn1Copy_AlgorithmIdentifier(ctxt, &tmp, result);
    if (st < 0) {
        throwStatus(st);
    }
    return result;
}

void ASN1T_AlgorithmIdentifier_get(CAlgorithmIdentifier& out,
                                   const asn1data::ASN1T_AlgorithmIdentifier& in) {
    Trovane::CStringProxy algorithm = toOID(in.algorithm);
    Trovane::CBlob parameters;
    // Absent parameters are reported as an empty blob, which ASN1T_AlgorithmIdentifier_set in turn
    // writes as absent.
    if (in.parameters != nullptr) {
        // A length without data is refused before the bytes are read.
        if (in.parameters->data == nullptr && in.parameters->numocts != 0) {
            ATL::AtlThrow(kHrCoding);
        }
        parameters.assign(in.parameters->data, in.parameters->numocts);
    }
    // Both values are converted before out is touched, so a failed conversion leaves it unchanged.
    out.put_algorithm(algorithm.c_str());
    out.put_parameters(parameters);
}

}  // namespace ASN1
}  // namespace Trovane
