// Validation of the time-stamps of one kind that a XAdES signature carries: each candidate's
// imprint over the canonical forms of the elements it covers, its authority's chain over the
// evidence of the signature and of the token, the token's signature; the earliest valid one wins.
#pragma once

#include <libxml/tree.h>

#include <boost/shared_ptr.hpp>
#include <list>
#include <vector>

#include "asn1/attribute.h"
#include "cades_para.h"
#include "util/blob.h"
#include "util/datetime.h"
#include "validation/engine/signature_policy.h"
#include "validation/evidence/cades_refs.h"
#include "validation/evidence/referenced.h"
#include "xades/private.h"

class CXMLDocPtrEx;

// What the stamp validation of one signature needs besides the candidates.
struct XadesStampContext {
    CXMLDocPtrEx* document = nullptr;
    xmlNode* signature = nullptr;
    _CADES_PROXY_PARA* proxyPara = nullptr;
    ReferencedValidationData* evidence = nullptr;
    boost::shared_ptr<SignaturePolicy> policy;
    Trovane::PKI::CAdES::CCompleteCertificateRefs* certRefs = nullptr;
    Trovane::PKI::CAdES::CCompleteRevocationRefs* revRefs = nullptr;
    Trovane::ASN1::CCertificateValues* certValues = nullptr;
    Trovane::PKI::CAdES::CRevocationValues* revValues = nullptr;
    bool requestFlag = false;
    unsigned int flags = 0;
};

// The earliest valid time-stamp over signature and references, its authority's chain validated
// under signing-time conditions at now. S_OK with its time; a failure code, or a raise.
HRESULT ValidateSigAndRefsTimeStamps(XadesStampContext& context, std::list<xmlNode*>& candidates,
                                     std::list<xmlNode*>& covered, Trovane::CDateTime& now,
                                     Trovane::CDateTime& time);
// The earliest valid signature time-stamp, its authority's chain validated over the embedded
// evidence at validationTime. S_OK with its time and accuracy; a failure code, or a raise.
HRESULT ValidateSignatureTimeStamps(XadesStampContext& context, std::list<xmlNode*>& candidates,
                                    std::list<xmlNode*>& covered,
                                    Trovane::CDateTime& validationTime, Trovane::CDateTime& time,
                                    long& accuracy);
