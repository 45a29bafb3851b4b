// Verification over the skeleton of a document read as a stream (CXmlDoc::ImportKeepingSignatures):
// taken only where every dereference a signature can make finds in the skeleton exactly what it
// finds in the whole tree, so that the verdict is the one the tree would give.
#pragma once

#include <cstddef>

#include "xades/private.h"

class CXMLDocPtrEx;

// Whether verifying the document's signatures (the default selection: every ds:Signature) over
// its skeleton is exact: the kept signatures are all the document has, and each of them makes no
// dereference but its SignedInfo's References, each either the whole document with exactly the
// enveloped-signature transform and exclusive canonicalisation without comments or prefix list
// (digested from the kept canonical form), or "#name" of an element inside a kept signature with
// canonicalisations only. Anything else (another URI, XPath, RetrievalMethod, a token reference,
// an identifier on the root, a name the content carries too) leaves the document to the tree.
bool StreamedVerificationIsExact(CXMLDocPtrEx& document);

// False when the document's bytes name a transform that no signature verified over the skeleton
// may hold (XPath, XPath Filter 2.0, XSLT, Base64): reading such a document as a stream would
// only be thrown away for the tree. True says nothing more: StreamedVerificationIsExact decides.
bool StreamedVerificationMayBeExact(const unsigned char* data, size_t size);

// How XadesVerify reads a document: as a stream where that is exact (the default), always as the
// whole tree, or both, the stream's verdict returned and compared with the tree's (tests run
// every verification so).
enum class XadesVerifyReading { kStreamWhereExact, kTreeOnly, kCompared };
void SetXadesVerifyReading(XadesVerifyReading reading) noexcept;
XadesVerifyReading GetXadesVerifyReading() noexcept;

// Counts since the process began: verifications read as a stream, and those of them whose verdict
// (result, code, and every entry's status, form, signer and times) the tree did not repeat.
struct XadesVerifyReadingCounts {
    unsigned long streamed;
    unsigned long differed;
};
XadesVerifyReadingCounts GetXadesVerifyReadingCounts() noexcept;
void CountStreamedVerification(bool differed) noexcept;
