// The exported OCSP functions for C callers.
#include <cstdlib>
#include <cstring>

#include "ocsp/request_impl.h"
#include "trovane_ocsp.h"

using namespace Trovane::PKI::OCSP;
using namespace Trovane::PKI::OCSP::Client;

namespace {

// Gives C callers the steps of an OCSP exchange: encoding a request from a certificate chain,
// sending an encoded request, and checking a response for one certificate. Each call builds its
// own CRequest or CResponse, so nothing is kept between calls and only the encoded bytes held by
// the caller link them. Buffers handed out come from malloc and belong to the caller, who releases
// them with free. Exceptions raised by the C++ classes are caught in each function and become an
// HRESULT.
const HRESULT kHrNoChain = NTE_FAIL;
const HRESULT kHrInternal = SEC_E_INTERNAL_ERROR;
// The same value as kHrNoChain, but returned from ocspVerifyResponse when no single response
// matches the certificate.
const HRESULT kHrNotCovered = NTE_FAIL;

// A failure code for anything raised: never a success code.
HRESULT failureOf(HRESULT hr) {
    // Zero and positive codes count as success to a caller, so a thrown S_FALSE (1) becomes
    // E_FAIL, while a negative code passes unchanged.
    return hr < 0 ? hr : E_FAIL;
}

BYTE* copyOut(const Trovane::CBlob& bytes) {
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // lack of memory.
    BYTE* p = (BYTE*)std::malloc(bytes.cbData() > 0 ? bytes.cbData() : 1);
    if (p != nullptr && bytes.cbData() > 0) {
        std::memcpy(p, bytes.pbData(), bytes.cbData());
    }
    return p;
}

}  // namespace

extern "C" HRESULT ocspCreateRequest(const CERT_CHAIN_CONTEXT* chain, const BYTE* extensions,
                                     DWORD extensionsLength, BYTE** request,
                                     unsigned long* requestLength) {
    // Tested ahead of the output pointers: with a null chain they are neither checked nor written.
    if (chain == nullptr) {
        return kHrNoChain;
    }
    try {
        if (request == nullptr || requestLength == nullptr) {
            return E_INVALIDARG;
        }
        *request = nullptr;
        *requestLength = 0;
        CRequest r;
        r.put_UseNonce(false);
        if (chain->cChain > 0) {
            // Only the first simple chain is used, and every element in it gets a single request,
            // the root included if it is there.
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            for (DWORD i = 0; i < simple->cElement; ++i) {
                // The entry at index 0 is filled without being added; later elements need a new
                // one first. Three elements give two AddSingleRequest calls and the indexes 0, 1
                // and 2.
                if (i > 0) {
                    r.AddSingleRequest();
                }
                r.put_SRCertIDFromCert(simple->rgpElement[i]->pCertContext, nullptr, i, nullptr);
            }
        }
        if (extensions != nullptr && extensionsLength != 0) {
            Trovane::ASN1::CExtensions ext;
            ext.decode(Trovane::CBlob(extensions, extensionsLength));
            r.put_AdditionalExtensions(&ext);
        }
        unsigned long size = 0;
        // The first Export, given no buffer, yields the size to allocate; the second writes the
        // bytes.
        r.Export(nullptr, &size);
        *requestLength = size;
        BYTE* out = (BYTE*)std::malloc(size > 0 ? size : 1);
        if (out == nullptr) {
            return kHrInternal;
        }
        // out is a raw pointer that nothing else frees, so a throw here must release it before the
        // outer handlers choose the return code.
        try {
            r.Export(out, &size);
        } catch (...) {
            std::free(out);
            throw;
        }
        *request = out;
        return S_OK;
    } catch (const ATL::CAtlException& e) {
        return e.m_hr;
    } catch (...) {
        return kHrInternal;
    }
}

extern "C" HRESULT ocspSendRequest(const BYTE* request, unsigned long requestLength,
                                   BYTE** response, unsigned long* responseLength) {
    if (response == nullptr || responseLength == nullptr) {
        return E_INVALIDARG;
    }
    *response = nullptr;
    *responseLength = 0;
    try {
        CRequest r;
        // A null request is imported with length 0, whatever length the caller passed.
        r.Import(const_cast<BYTE*>(request), request != nullptr ? requestLength : 0);
        CResponse answer(r.Send(false));
        if (answer.get_Status() != successful) {
            return kHrInternal;
        }
        // The count is tested first so that index 0 exists when its status is read. Good (0) and
        // revoked (1) both let the call succeed: the answer itself is left to ocspVerifyResponse.
        if (answer.get_SRNumber() == 0 || answer.get_SRStatus(0) >= 2) {
            return kHrInternal;
        }
        unsigned long size = 0;
        answer.Export(nullptr, &size);
        *responseLength = size;
        Trovane::CBlob bytes = r.get_Response();
        BYTE* out = copyOut(bytes);
        if (out == nullptr) {
            return kHrInternal;
        }
        *response = out;
        return S_OK;
    } catch (const ATL::CAtlException& e) {
        return e.m_hr;
    } catch (...) {
        return kHrInternal;
    }
}

// The checks run from the outside in: response status, nonce, a matching single response,
// signature, responder certificate, the single response itself, then freshness. The certificate's
// status is read last, so a revoked answer that is stale reports the freshness error, not
// CRYPT_E_REVOKED.
extern "C" HRESULT ocspVerifyResponse(const CERT_CONTEXT* cert, const BYTE* response,
                                      DWORD responseLength, const BYTE* requestExtensions,
                                      DWORD requestExtensionsLength) {
    try {
        if (cert == nullptr) {
            return E_INVALIDARG;
        }
        CResponse r;
        r.Import(response, response != nullptr ? responseLength : 0, nullptr);
        if (r.get_Status() != successful) {
            // An unsuccessful response verifies nothing: a failure, never S_FALSE.
            return OCSP_E_NOT_SUCCESSFUL;
        }
        // Becomes true only on an equal nonce. BothAbsent is no failure but leaves it false, so
        // the producedAt check below still applies.
        bool nonceMatched = false;
        if (requestExtensions != nullptr && requestExtensionsLength != 0) {
            Trovane::ASN1::CExtensions ext;
            ext.decode(Trovane::CBlob(requestExtensions, requestExtensionsLength));
            // Only a nonce extension in the caller's request is compared; without one the
            // response's nonce, if any, is not asked about.
            if (const Trovane::CBlob* nonce = FindNonce(ext)) {
                switch (r.MatchNonce(*nonce)) {
                    case Trovane::NonceMatch::Equal:
                        nonceMatched = true;
                        break;
                    case Trovane::NonceMatch::BothAbsent:
                        break;
                    case Trovane::NonceMatch::ResponseOnly:
                    case Trovane::NonceMatch::RequestOnly:
                    case Trovane::NonceMatch::Differ:
                        return CRYPT_E_NO_REVOCATION_CHECK;
                }
            }
        }
        unsigned long index = r.get_SRIndexByCert(cert, nullptr);
        if (index == kNotFound) {
            return kHrNotCovered;
        }
        // A certificate context may have no store; the look-up then gets a null array and a count
        // of 0 instead of an array holding a null handle.
        HCERTSTORE own = cert->hCertStore;
        void* stores[1] = {own};
        PCCERT_CONTEXT responder =
            r.get_OCSPCertificate(own != nullptr ? stores : nullptr, own != nullptr ? 1 : 0);
        HRESULT hr = r.Verify(responder, nullptr);
        if (hr != S_OK) {
            return hr;
        }
        hr = r.VerifyCertificate(responder, false, nullptr, 0);
        if (hr != S_OK) {
            return hr;
        }
        hr = r.VerifySR(index, nullptr, nullptr);
        if (hr != S_OK) {
            return hr;
        }
        // The freshness rule of the exchange holds here too, nonce or not: an old answer
        // replayed is not taken for a current one.
        Trovane::CDateTime now = Trovane::CDateTime::Now();
        const Trovane::CDateTime* next = r.get_SRNextUpdate(index);
        // A nextUpdate equal to now already counts as expired. A single response with a historical
        // request is exempt, here and in the thisUpdate check below.
        if (next != nullptr && !(*next > now) && r.get_SRHistoricalRequest(index) == nullptr) {
            return OCSP_E_PRODUCED_AT;
        }
        // Without the caller's nonce echoed, only producedAt tells a fresh answer from a
        // replayed one: it must lie within ResponseAccuracy of now, as in the exchange.
        if (!nonceMatched) {
            std::unique_ptr<CRequestPolicy> ownedRequestPolicy;
            const CRequestPolicy* requestPolicy = TakeRequestPolicy(ownedRequestPolicy);
            if (!ProducedAtWithin(r.get_ProducedAt(), requestPolicy->ResponseAccuracy, now)) {
                return OCSP_E_PRODUCED_AT;
            }
        }
        if (r.get_SRHistoricalRequest(index) == nullptr) {
            ResponsePolicyPtr owned;
            const CResponsePolicy* policy = TakeResponsePolicy(owned);
            Trovane::CDateTime limit =
                ThisUpdateLimit(ThisUpdateAccuracy(*policy), ThisUpdateAccuracyUnits(*policy), now);
            // A thisUpdate exactly at the limit is still accepted.
            if (r.get_SRThisUpdate(index) < limit) {
                return OCSP_E_THIS_UPDATE;
            }
        }
        switch (r.get_SRStatus(index)) {
            case 0:
                return S_OK;
            case 1:
                return CRYPT_E_REVOKED;
            default:
                return CRYPT_E_NO_REVOCATION_CHECK;
        }
    } catch (const ATL::CAtlException& e) {
        return failureOf(e.m_hr);
    } catch (...) {
        return E_FAIL;
    }
}
