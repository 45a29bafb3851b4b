// The stages of a signature verification. dwStatus of a CAdES or XAdES verification information
// holds the stage under way, so that after a failure the caller reads which check stopped it; 0
// means the verification passed. The values reach callers and never change.
#pragma once

namespace Trovane {

enum VerifyStage : unsigned int {
    kStageVerified = 0,           // nothing failed (also the value before the first stage)
    kStageEvidenceRead = 1,       // reading the reference and value attributes
    kStageEvidenceMatch = 2,      // matching references with values, building the evidence stores
    kStageNotVerified = 2,        // XAdES: the signature context could not be set up
    kStageSignatureStamp = 3,     // signature time-stamps
    kStageEvidenceSigner = 4,     // the signer's certificate found among the values and checked
    kStageChainBuilding = 5,      // building the signer's chain
    kStageSignerCertificate = 5,  // XAdES: taking the signer's certificate from the context
    kStageEndRevocation = 6,      // revocation of the end certificate
    kStageCaRevocation = 7,       // revocation of the CA certificates
    kStageSignerChain = 7,        // XAdES: the signer's chain as a whole
    kStageSignatureValue = 8,     // the signature value
    kStageCadesCStamp = 9,        // CAdES-C (sig-and-refs) time-stamps and their order
    kStageFormAndPolicy = 10,     // requested form, flags and the form's policy data
    kStagePolicyAttributes = 11,  // the policy's attribute requirements
    kStageRequirements = 12,      // detached, reference protection, required attributes/properties
    kStageContentType = 13,       // the content-type attribute
    kStageArchiveStamps = 14,     // archive time-stamps and their order
};

}  // namespace Trovane
