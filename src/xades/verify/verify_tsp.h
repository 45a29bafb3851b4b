// The time-stamp object behind the stamp validation of a XAdES signature: the choice of the
// earliest valid candidate (each token's evidence is the validation engine's extraction).
#pragma once

#include <libxml/tree.h>

#include <boost/shared_ptr.hpp>
#include <list>
#include <memory>
#include <vector>

#include "asn1/attribute.h"
#include "cades_para.h"
#include "tsp/client.h"
#include "util/datetime.h"
#include "validation/cades_refs.h"
#include "validation/interfaces.h"
#include "validation/referenced.h"
#include "validation/signature_policy.h"
#include "xades/private.h"
#include "xades/verify/earliest_stamp.h"

class CXMLDocPtrEx;

// S_OK with result set to a copy of the earliest valid candidate; E_INVALIDARG for an empty
// candidate list; a negative chain-validation code at once; raises E_INVALIDARG when no
// candidate is valid.
HRESULT GetEarliestStamp(CXMLDocPtrEx& document, xmlNode* signature, bool sigAndRefs,
                         std::list<xmlNode*>& candidates, std::list<xmlNode*>& covered,
                         Trovane::CDateTime* validationTime,
                         ITSPChainValidationProcessBuilder& builder, _CADES_PROXY_PARA* proxyPara,
                         ReferencedValidationData* signatureEvidence,
                         boost::shared_ptr<SignaturePolicy> policy,
                         Trovane::PKI::CAdES::CCompleteCertificateRefs* certRefs,
                         Trovane::PKI::CAdES::CCompleteRevocationRefs* revRefs,
                         Trovane::ASN1::CCertificateValues* certValues,
                         Trovane::PKI::CAdES::CRevocationValues* revValues,
                         Trovane::PKI::TSP::Client::CStamp& result, bool builderFlag,
                         unsigned int flags);
