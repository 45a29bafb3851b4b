// Sending an OCSP request: the responder address (given, or searched among the certificate's
// and its issuer's addresses and the policy's), one HTTP exchange per attempt, the import of the
// reply, its freshness checks, and the response handlers that accept or refuse it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "capi/net.h"
#include "common/decoded_once.h"
#include "common/win32_shims.h"
#include "ocsp/request_impl.h"
#include "tsp/http_exchange.h"
#include "tsp/policy_value.h"
#include "util/retrieval_span.h"

namespace Trovane {
namespace PKI {
namespace OCSP {
namespace Client {

using namespace Trovane::ASN1;

namespace {

const DWORD kLocalMachineShared =
    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_SHARE_CONTEXT_FLAG;

const wchar_t kOcspHeader[] = L"Content-type: application/ocsp-request";

// A handler's result as an HRESULT: negative values are one, positive ones Win32 errors.
HRESULT handlerResult(long r) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(r));
}

// The address as it may be traced: user information ("user:password@") left out.
std::string traceable(const std::wstring& address) {
    return TextForTrace(tostring(address.c_str()));
}

}  // namespace

Trovane::CBlob ExchangeOverHttp(TransportSettings& settings, const Trovane::CBlob& request,
                                bool flag0, bool allowUrlCache, FILETIME* cacheResync) {
    Trovane::CBlob body = request;
    return SendRequest(&settings, L"Trovane statusagent.dll", kOcspHeader, &body, flag0,
                       allowUrlCache, cacheResync);
}

long CRequest::Impl::runHandlers(bool verify) {
    if (verify) {
        long r = verifier.OnResponse(*lastResponse);
        if (r != 0) {
            return r;
        }
    }
    if (handler != nullptr) {
        return handler->OnResponse(*lastResponse);
    }
    return 0;
}

const CResponse& CRequest::Impl::Send(bool verify) {
    HRESULT hr = Ask(verify);
    if (hr != S_OK) {
        ATL::AtlThrow(hr);
    }
    return *lastResponse;
}

HRESULT CRequest::Impl::Ask(bool verify) {
    CheckPolicies(false);
    if (encoded.empty()) {
        // The encoding waits for an address that is asked; what would keep it from being made
        // speaks now, as it always did.
        checkContent();
    }
    PCCERT_CONTEXT cert = !certs.empty() ? certs[0].GetHandle() : nullptr;
    if (addressGiven || cert == nullptr || ids.size() >= 2) {
        HRESULT hr = Approach();
        if (hr == S_OK) {
            MakeRequest(nullptr, CRequest::certsChainWithoutRoot, nullptr);
            hr = Exchange();
        }
        if (hr != S_OK) {
            return hr;
        }
        long r = runHandlers(verify);
        return r != 0 ? handlerResult(r) : S_OK;
    }

    std::list<CAccessDescription> candidates;
    if (PCERT_EXTENSION e =
            CertFindExtension(szOID_AUTHORITY_INFO_ACCESS, cert->pCertInfo->cExtension,
                              cert->pCertInfo->rgExtension)) {
        // Decoded once for the same bytes: a status check reads the same certificates'
        // extensions at every verification.
        CAuthorityInfoAccessSyntax aia;
        Trovane::DecodeOnce(Trovane::CBlob(e->Value.pbData, e->Value.cbData), aia);
        candidates.splice(candidates.end(), aia);
    }
    std::list<CAccessDescription> fromIssuer = GetOCSPAddressFromIssuerCertProp();
    candidates.insert(candidates.end(), fromIssuer.begin(), fromIssuer.end());
    if (!policy->DefaultOCSPURL.empty()) {
        CGeneralName uri;
        uri.put_uniformResourceIdentifier(policy->DefaultOCSPURL.c_str());
        candidates.push_back(CAccessDescription(szOID_PKIX_OCSP, uri));
    }
    if (candidates.empty()) {
        return OCSP_E_NO_ADDRESS;
    }

    // The addresses come with the certificate, which anyone may hand in: as the platform's
    // revocation check does, the call asks a few distinct ones, all within one time-out.
    const Trovane::CRetrievalSpan span(GetPKIRequestTimeout());
    struct TimeoutReset {
        TransportSettings& t;
        ~TimeoutReset() { t.timeoutMs = 0; }
    } reset{transport};
    std::vector<std::wstring> asked;
    // A step's failure as the attempt's error: a code it raised or returned.
    auto attempt = [this](HRESULT (Impl::*step)()) -> HRESULT {
        try {
            HRESULT hr = (this->*step)();
            return hr >= 0 ? S_OK : hr;
        } catch (const ATL::CAtlException& e) {
            OCSP_TRACE("Error occurred: 0x%X. Level: %d\n", (unsigned)e.m_hr, (int)level);
            return e.m_hr >= 0 ? S_OK : e.m_hr;
        } catch (...) {
            OCSP_TRACE("Unknown error occurred. Level: %d\n", (int)level);
            return E_FAIL;
        }
    };

    // The attempt that got furthest (the earliest among equals).
    bool remembered = false;
    unsigned long long bestLevel = 0;
    HRESULT bestError = S_OK;
    HRESULT bestRefusal = S_OK;
    for (const CAccessDescription& d : candidates) {
        if (std::strcmp(d.get_accessMethod(), szOID_PKIX_OCSP) != 0) {
            continue;
        }
        const wchar_t* uri = d.get_accessLocation().get_uniformResourceIdentifier();
        // Only http and https addresses are tried: a certificate must not send the library to
        // files or other schemes.
        if (!IsHttpAddress(uri) || std::find(asked.begin(), asked.end(), uri) != asked.end()) {
            continue;
        }
        const std::optional<DWORD> left = span.left();
        if (asked.size() == TRV_MAX_URLS_PER_KIND || !left) {
            break;
        }
        asked.push_back(uri);
        transport.timeoutMs = *left;
        transport.address = uri;
        OCSP_TRACE("Sending request to \"%s\"...\n", traceable(transport.address).c_str());
        HRESULT error = attempt(&Impl::Approach);
        if (error == S_OK) {
            // Its failure ends the search, as it did when the request was made before any address.
            MakeRequest(nullptr, CRequest::certsChainWithoutRoot, nullptr);
            error = attempt(&Impl::Exchange);
        }
        HRESULT refusal = S_OK;
        if (error == S_OK) {
            if (!lastResponse) {
                error = E_FAIL;
            } else {
                long r = runHandlers(verify);
                if (r == 0) {
                    return S_OK;
                }
                refusal = handlerResult(r);
                if (refusal == CERT_E_REVOKED) {
                    return CERT_E_REVOKED;
                }
            }
        }
        if (!remembered || level > bestLevel) {
            remembered = true;
            bestLevel = level;
            bestError = error;
            bestRefusal = refusal;
        }
    }
    if (!remembered) {
        return OCSP_E_NO_ADDRESS;
    }
    // A response that a handler refused is never handed back as if accepted.
    return bestError != S_OK ? bestError : bestRefusal;
}

HRESULT CRequest::Impl::Approach() {
    level = 1;
    CheckPolicies(true);
    level = 2;
    if (transport.address.empty()) {
        return OCSP_E_NO_ADDRESS;
    }
    if (RefusedOffline(transport, kOcspHeader, (flags & 2) != 0)) {
        // What the exchange would have answered at once, without the request being made.
        level = 3;
        OCSP_TRACE("\"%s\" failed to answer lately: not asked again yet (HTTP STATUS: %d)\n",
                   traceable(transport.address).c_str(), (int)transport.httpStatus);
        return OCSP_E_HTTP_STATUS;
    }
    return S_OK;
}

HRESULT CRequest::Impl::Exchange() {
    OCSP_TRACE("Sending request to \"%s\"...\n", traceable(transport.address).c_str());
    Trovane::CBlob body =
        ExchangeOverHttp(transport, encoded, (flags & 1) != 0, (flags & 2) != 0, cacheResync);
    level = 3;
    if (transport.httpStatus != 200) {
        // The transport's error stays the thread's last error for the caller.
        DWORD error = CSP_GetLastError();
        OCSP_TRACE("HTTP STATUS: %d\n", (int)transport.httpStatus);
        if (error != 0) {
            OCSP_TRACE("Transport error: 0x%08x (%s)\n", (unsigned)error,
                       TransportErrorText(error).c_str());
        }
        CSP_SetLastError(error);
        return OCSP_E_HTTP_STATUS;
    }
    encodedResponse = body;
    lastResponse.reset();
    lastResponse.reset(new CResponse());
    level = 4;
    exchangeMark = true;
    lastResponse->Import(body.pbData(), (unsigned long)body.cbData(), &owner);
    exchangeMark = false;
    level = 5;
    if (lastResponse->get_Status() != successful) {
        return OCSP_E_NOT_SUCCESSFUL;
    }
    level = 6;
    // Import let through only a nonce echoed or none on either side; without one, the time.
    if (lastResponse->MatchNonce(nonce) == Trovane::NonceMatch::BothAbsent && !producedAtCheckOff &&
        !ProducedAtWithin(lastResponse->get_ProducedAt(), policy->ResponseAccuracy,
                          Trovane::CDateTime::Now())) {
        return OCSP_E_PRODUCED_AT;
    }
    level = 7;
    for (const CCertID& id : ids) {
        unsigned long i = lastResponse->get_SRIndexByCertID(id);
        if (i == kNotFound || lastResponse->get_SRHistoricalRequest(i) != nullptr) {
            continue;
        }
        Trovane::CDateTime limit =
            ThisUpdateLimit(policy->ThisUpdateAccuracy, (long)policy->ThisUpdateAccuracyUnits,
                            Trovane::CDateTime::Now());
        if (lastResponse->get_SRThisUpdate(i) < limit) {
            return OCSP_E_THIS_UPDATE;
        }
    }
    return S_OK;
}

std::list<CAccessDescription> CRequest::Impl::GetOCSPAddressFromIssuerCertProp() {
    std::list<CAccessDescription> result;
    if (issuer.IsEmpty()) {
        return result;
    }
    // Each store searched in turn, in the order a collection of them would be: no collection to
    // make and fill per request.
    for (const wchar_t* name : {L"ROOT", L"Trust", L"TrustedPeople", L"CA"}) {
        HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, kLocalMachineShared, name);
        if (h == nullptr) {
            continue;
        }
        ATL2::CCertStore store(h);
        // The search's current certificate, released by the next step or, when a property does
        // not decode, here: a certificate left held keeps the store's content from being read
        // afresh at its next open.
        ATL2::CCertContext current;
        while (true) {
            PCCERT_CONTEXT c = CertFindCertificateInStore(
                store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                issuer.GetHandle(), current.Detach());
            if (c == nullptr) {
                break;
            }
            current.Attach(c);
            ATL::CStringA prop;
            if (SUCCEEDED(current.GetProperty(CERT_CA_OCSP_AUTHORITY_INFO_ACCESS_PROP_ID, prop)) &&
                prop.GetLength() > 0) {
                CAuthorityInfoAccessSyntax aia;
                aia.decode(Trovane::CBlob((const unsigned char*)prop.GetString(),
                                          (size_t)prop.GetLength()));
                result.insert(result.end(), aia.begin(), aia.end());
            }
        }
    }
    return result;
}

}  // namespace Client
}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane
