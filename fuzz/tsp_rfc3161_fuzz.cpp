// Decodes arbitrary bytes as the RFC 3161 messages: the request (CRequest), the response
// (CResponse) and the token (CToken). A decode either succeeds or raises and leaves the object as
// it was; what decodes is read through every getter, copied, and coded again: a request or
// response must read back from its own encoding, a token gives back the bytes it was read from.
#include <cstddef>
#include <cstdint>

// The type library's headers (OpenSSL's) come before the CryptoAPI names that shadow theirs.
#include "fuzz_check.h"
#include "tsp/tsp_messages.h"

namespace {

using Trovane::CBlob;
using Trovane::PKI::TSP::CRequest;
using Trovane::PKI::TSP::CResponse;
using Trovane::PKI::TSP::CToken;

using fuzz::failure;
using fuzz::runs;

void read(const CToken& token) {
    token.get_version();
    token.get_policy();
    token.get_hashAlgorithm();
    token.get_hashedMessage();
    token.get_serialNumber();
    runs([&] { token.get_genTime(); });
    token.get_genTimeZ();
    token.get_ordering();
    token.get_signerInfo();
    if (const Trovane::ASN1::CGeneralName* tsa = token.get_tsa()) {
        runs([&] { tsa->toString(); });
    }
    token.get_accuracy();
    token.get_nonce();
    token.get_extensions();
    token.get_signedAttributes();
    token.get_unsignedAttributes();
    // The signature is checked against each certificate the token carries (mostly false).
    if (const Trovane::CBlobList* certs = token.get_certificates()) {
        for (const CBlob& c : *certs) {
            runs([&] { token.verify(c); });
        }
    }
}

void request(const CBlob& bytes) {
    CRequest value;
    if (!runs([&] { value.decode(bytes); })) {
        if (value.get_version() != 1 || *value.get_hashAlgorithm().get_algorithm() != '\0' ||
            !value.get_hashedMessage().empty() || value.get_reqPolicy() != nullptr ||
            value.get_nonce() != nullptr || value.get_extensions() != nullptr) {
            failure("CRequest: a failed decode changed the value");
        }
        return;
    }
    CBlob encoded;
    if (!runs([&] { encoded = value.encode(); })) {
        return;  // decoded but not encodable (an extension the table refuses)
    }
    CRequest again(value);
    if (!runs([&] { again.decode(encoded); }) || again.encode() != encoded) {
        failure("CRequest: its own encoding does not read back");
    }
}

void response(const CBlob& bytes) {
    CResponse value;
    CBlob empty = value.encode();
    if (!runs([&] { value.decode(bytes); })) {
        if (value.encode() != empty || value.get_timeStampToken() != nullptr) {
            failure("CResponse: a failed decode changed the value");
        }
        return;
    }
    if (const CToken* token = value.get_timeStampToken()) {
        read(*token);
    }
    CBlob encoded;
    if (!runs([&] { encoded = value.encode(); })) {
        return;
    }
    CResponse again(value);
    if (!runs([&] { again.decode(encoded); }) || again.encode() != encoded) {
        failure("CResponse: its own encoding does not read back");
    }
}

void token(const CBlob& bytes) {
    CToken value;
    if (!runs([&] { value.decode(bytes); })) {
        if (*value.get_policy() != '\0' || value.get_certificates() != nullptr ||
            runs([&] { value.encode(); })) {
            failure("CToken: a failed decode changed the value");
        }
        return;
    }
    read(value);
    CToken copy(value);
    if (copy.encode() != bytes || value.encode() != bytes) {
        failure("CToken: the encoding is not the bytes read");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CBlob bytes(data, size);
    request(bytes);
    response(bytes);
    token(bytes);
    return 0;
}
