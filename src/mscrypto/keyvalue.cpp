// The RSAKeyValue and DSAKeyValue nodes of the "rsa" and "dsa" key data: only public values
// travel. XML numbers are big-endian, CryptoAPI blobs little-endian, so every number is read and
// written with the reverse flag.
#include <xmlsec/bn.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>
#include <xmlsec/xmltree.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mscrypto/private.h"

namespace mscrypto {

namespace {

// Reads one required number child and moves the cursor past it.
int readNumber(const char* klass, xmlNodePtr* cur, const xmlChar* nodeName, xmlSecBnPtr bn,
               const char* subject) {
    // The cursor is NULL once the children run out, so that is tested before the name. The order
    // of elements is fixed: a known element in the wrong place is refused like an unknown one.
    if (*cur == NULL || !xmlSecCheckNodeName(*cur, nodeName, xmlSecDSigNs)) {
        xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_INVALID_NODE,
                    "actual=%s; expected=%s", (*cur != NULL) ? (const char*)(*cur)->name : "NULL",
                    (const char*)nodeName);
        return -1;
    }
    // The last argument reverses the bytes during decoding, so bn already holds the little-endian
    // form a blob needs. An empty element is refused here, because a modulus or p of length 0
    // would produce a blob announcing a 0-bit key.
    if (xmlSecBnGetNodeValue(bn, *cur, xmlSecBnBase64, 1) < 0 || xmlSecBnGetSize(bn) == 0) {
        MSC_CALL_ERROR(klass, subject);
        return -1;
    }
    *cur = xmlSecGetNextElementNode((*cur)->next);
    return 0;
}

// Skips an optional child of the given name.
void skipOptional(xmlNodePtr* cur, const xmlChar* nodeName, const xmlChar* ns) {
    // A different node is no error here: the cursor stays on it, and the caller's next step
    // accepts or refuses it. The content of a skipped element is not decoded.
    if (*cur != NULL && xmlSecCheckNodeName(*cur, nodeName, ns)) {
        *cur = xmlSecGetNextElementNode((*cur)->next);
    }
}

// Copies a little-endian number into a field, zero-filled above its length.
void putNumber(xmlSecByte* field, xmlSecBnPtr bn) {
    // Nothing here checks the length. The caller must first make sure the number fits its field
    // and clear the blob with memset, which is where the zeros above a short number come from.
    memcpy(field, xmlSecBnGetData(bn), xmlSecBnGetSize(bn));
}

// Writes the lowest byte first, independent of the alignment of p. The value 0x31415352 becomes
// the bytes 52 53 41 31, which read as "RSA1".
void putDword(xmlSecByte* p, DWORD v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = (xmlSecByte)(v >> (8 * i));
    }
}

DWORD getDword(const xmlSecByte* p) {
    // The bytes are widened to DWORD before the shift; as a plain int, a top byte of 0x80 or more
    // shifted by 24 would not fit.
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

const DWORD kMagicRsa1 = 0x31415352;    // "RSA1"
const DWORD kMagicDss1 = 0x31535344;    // "DSS1"
// Eight bytes of PUBLICKEYSTRUC plus four each for magic and bit length. The RSA exponent or the
// DSA prime p therefore starts at offset 16.
const xmlSecSize kBlobHeaderSize = 16;  // PUBLICKEYSTRUC, magic and bit length
// The blob gives q a fixed field of 20 bytes, or 160 bits, whatever the length of p. A shorter q
// is padded and a longer one cannot be represented.
const xmlSecSize kDsaQSize = 20;

// Length without the zero bytes at the top of a little-endian number.
xmlSecSize significantSize(const xmlSecByte* p, xmlSecSize size) {
    // The most significant byte is the last one, so trimming runs from the end. The exponent 65537
    // is stored as 01 00 01 00 and yields 3. A number made of zeros yields 0.
    while (size > 0 && p[size - 1] == 0) {
        --size;
    }
    return size;
}

// Exports the public blob of the key data's key and checks its header; n receives bitlen / 8.
int exportPublicBlob(xmlSecKeyDataPtr data, DWORD magic, xmlSecBufferPtr blob, xmlSecSize* n) {
    const char* klass = MSC_NAME(xmlSecKeyDataGetName(data));
    HCRYPTKEY hKey = xmlSecMSCryptoKeyDataGetKey(data);
    DWORD length = 0;
    // The NULL buffer makes this call report the needed length without exporting anything.
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, NULL, &length)) {
        if (magic == kMagicRsa1) {
            MSC_PLATFORM_ERROR(klass, "CryptExportKey");
        } else {
            MSC_CALL_ERROR(klass, "CryptExportKey");
        }
        return -1;
    }
    // The buffer is initialized here and not by the caller, and some failures return before this
    // point. The caller must therefore pass a zeroed blob and finalize it whatever the result.
    if (xmlSecBufferInitialize(blob, length) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, klass, "xmlSecBufferInitialize",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%u", (unsigned)length);
        return -1;
    }
    xmlSecByte* b = xmlSecBufferGetData(blob);
    // This call stores the number of bytes actually written in length, and the checks below rely
    // on that value, not on the buffer's own size.
    if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, b, &length)) {
        MSC_PLATFORM_ERROR(klass, "CryptExportKey");
        return -1;
    }
    // The first eight bytes must exist before the version and type in them are read. The full
    // 16-byte header is checked separately below.
    if (length < 8) {
        xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is less than expected=%lu", "Key blob",
                    (unsigned long)length, 8UL);
        return -1;
    }
    char prefix[64];
    // Blob version 2 is the layout that the fixed offsets in this code assume.
    if (b[1] != 2) {
        snprintf(prefix, sizeof prefix, "pubKeyStruc->bVersion=%ld", (long)b[1]);
        xmlSecMSCryptoReportPlatformError(XMLSEC_ERRORS_HERE, klass, "CryptExportKey", prefix);
        return -1;
    }
    if (b[0] != PUBLICKEYBLOB) {
        snprintf(prefix, sizeof prefix, "pubKeyStruc->bType=%ld", (long)b[0]);
        xmlSecMSCryptoReportPlatformError(XMLSEC_ERRORS_HERE, klass, "CryptExportKey", prefix);
        return -1;
    }
    // The length is tested first, so the magic at offset 8 is not read from a blob of 8 to 15
    // bytes; the message then shows 0 for it. The magic also confirms that the key has the
    // algorithm the caller expects.
    if (length < kBlobHeaderSize || getDword(b + 8) != magic) {
        snprintf(prefix, sizeof prefix, "pubKey->magic=0x%08u",
                 length < kBlobHeaderSize ? 0u : (unsigned)getDword(b + 8));
        xmlSecMSCryptoReportPlatformError(XMLSEC_ERRORS_HERE, klass, "CryptExportKey", prefix);
        return -1;
    }
    *n = getDword(b + 12) / 8;
    // RSA needs the 16-byte header, a 4-byte exponent and n bytes of modulus: 276 for 2048 bits.
    // DSS needs the header, p, 20 bytes of q, g, y and a 24-byte seed structure: 444 for 1024
    // bits. Passing this check is what lets writeKeyValue use its offsets without further tests.
    xmlSecSize need = (magic == kMagicRsa1) ? *n + 20 : 3 * *n + 60;
    if (length < need) {
        xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is less than expected=%lu", "Key blob",
                    (unsigned long)length, (unsigned long)need);
        return -1;
    }
    return 0;
}

// Adds one number child, written big-endian.
int writeNumber(const char* klass, xmlNodePtr node, const xmlChar* nodeName, const xmlSecByte* p,
                xmlSecSize size, const char* addSubject, const char* setSubject) {
    xmlNodePtr cur = xmlSecAddChild(node, nodeName, xmlSecDSigNs);
    if (cur == NULL) {
        MSC_CALL_ERROR(klass, addSubject);
        return -1;
    }
    // The first flag reverses the little-endian bytes into the order XML uses, and the second asks
    // for line breaks around the text.
    if (xmlSecBnBlobSetNodeValue(p, size, cur, xmlSecBnBase64, 1, 1) < 0) {
        MSC_CALL_ERROR(klass, setSubject);
        return -1;
    }
    return 0;
}

// Writes the public values of the key's value; the class's asserts have run.
int writeKeyValue(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node) {
    xmlSecKeyDataPtr data = xmlSecKeyGetValue(key);
    // Without a key handle there is nothing to export. This runs before the blob exists, so the
    // direct return leaves nothing to clean up.
    xmlSecAssert2(xmlSecMSCryptoKeyDataGetKey(data) != 0, -1);
    const char* klass = MSC_NAME(id->name);
    const bool rsa = id == xmlSecMSCryptoKeyDataRsaGetKlass();
    xmlSecBuffer blob;
    xmlSecSize n = 0;
    int res = -1;
    // exportPublicBlob may fail before it initializes the buffer, yet the finalize at the end
    // always runs. Zeroing makes that call harmless in this case.
    memset(&blob, 0, sizeof(blob));
    if (exportPublicBlob(data, rsa ? kMagicRsa1 : kMagicDss1, &blob, &n) == 0) {
        const xmlSecByte* b = xmlSecBufferGetData(&blob);
        if (rsa) {
            // The blob stores the exponent before the modulus, while the XML wants the modulus
            // first, hence offset 20 before offset 16. The exponent is trimmed to its significant
            // bytes, so 65537 is written as three bytes and not four.
            res = (writeNumber(klass, node, xmlSecNodeRSAModulus, b + 20, n,
                               "xmlSecAddChild(NodeRSAModulus)",
                               "xmlSecBnBlobSetNodeValue(NodeRSAModulus)") == 0 &&
                   writeNumber(klass, node, xmlSecNodeRSAExponent, b + 16,
                               significantSize(b + 16, 4), "xmlSecAddChild(NodeRSAExponent)",
                               "xmlSecBnBlobSetNodeValue(NodeRSAExponent)") == 0)
                      ? 0
                      : -1;
        } else {
            // The fields follow each other without gaps. With a 1024-bit p, n is 128, so q starts
            // at offset 144, g at 164 and y at 292.
            const xmlSecByte* q = b + 16 + n;
            const xmlSecByte* g = q + kDsaQSize;
            const xmlSecByte* y = g + n;
            // The order P, Q, G, Y is the one the reader requires, and the first failure stops the
            // chain. The values q, g and y may be shorter than their fields, so their padding is
            // cut off; p is written at its full n bytes.
            res =
                (writeNumber(klass, node, xmlSecNodeDSAP, b + 16, n, "xmlSecAddChild(NodeDSAP)",
                             "xmlSecBnBlobSetNodeValue(NodeDSAP)") == 0 &&
                 writeNumber(klass, node, xmlSecNodeDSAQ, q, significantSize(q, kDsaQSize),
                             "xmlSecAddChild(NodeDSAQ)",
                             "xmlSecBnBlobSetNodeValue(NodeDSAQ)") == 0 &&
                 writeNumber(klass, node, xmlSecNodeDSAG, g, significantSize(g, n),
                             "xmlSecAddChild(NodeDSAG)",
                             "xmlSecBnBlobSetNodeValue(NodeDSAG)") == 0 &&
                 writeNumber(klass, node, xmlSecNodeDSAY, y, significantSize(y, n),
                             "xmlSecAddChild(NodeDSAY)", "xmlSecBnBlobSetNodeValue(NodeDSAY)") == 0)
                    ? 0
                    : -1;
        }
    }
    xmlSecBufferFinalize(&blob);
    return res;
}

}  // namespace

int xmlSecMSCryptoKeyDataRsaXmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                    xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == xmlSecMSCryptoKeyDataRsaGetKlass(), -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(node != NULL, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    const char* klass = MSC_NAME(id->name);
    // A key that already has a value is refused before anything is allocated, so this exit needs
    // no cleanup.
    if (xmlSecKeyGetValue(key) != NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_INVALID_KEY_DATA, "details=%s",
                    "key already has a value");
        return -1;
    }
    xmlSecBn modulus, exponent;
    xmlSecBuffer blob;
    // The three objects are set up one after another, and a failure undoes the ones before it.
    // Once all three exist, later failures go through done, which finalizes them together.
    if (xmlSecBnInitialize(&modulus, 0) < 0) {
        MSC_CALL_ERROR(klass, "xmlSecBnInitialize(modulus)");
        return -1;
    }
    if (xmlSecBnInitialize(&exponent, 0) < 0) {
        MSC_CALL_ERROR(klass, "xmlSecBnInitialize(exponent)");
        xmlSecBnFinalize(&modulus);
        return -1;
    }
    if (xmlSecBufferInitialize(&blob, 0) < 0) {
        MSC_CALL_ERROR(klass, "xmlSecBufferInitialize(blob)");
        xmlSecBnFinalize(&modulus);
        xmlSecBnFinalize(&exponent);
        return -1;
    }
    int res = -1;
    xmlNodePtr cur = xmlSecGetNextElementNode(node->children);
    if (readNumber(klass, &cur, xmlSecNodeRSAModulus, &modulus, "xmlSecBnGetNodeValue(modulus)") <
            0 ||
        readNumber(klass, &cur, xmlSecNodeRSAExponent, &exponent,
                   "xmlSecBnGetNodeValue(exponent)") < 0) {
        goto done;
    }
    // A private exponent in the library's own namespace is accepted but not read, so the key built
    // here is public even if the document carries the private part.
    skipOptional(&cur, xmlSecNodeRSAPrivateExponent, xmlSecNs);
    if (cur != NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_UNEXPECTED_NODE, "node=%s",
                    (const char*)cur->name);
        goto done;
    }
    // The blob's exponent field has four bytes. A longer number would run into the modulus, which
    // starts right behind it at offset 20.
    if (xmlSecBnGetSize(&exponent) > 4) {
        xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is less than expected=%lu", "exponent size",
                    4UL, (unsigned long)xmlSecBnGetSize(&exponent));
        goto done;
    }
    {
        // The braces keep these variables out of the scope that the goto statements above jump
        // into; C++ does not allow a jump past their initialization. A 2048-bit modulus gives n =
        // 256 and a blob of 276 bytes.
        xmlSecSize n = xmlSecBnGetSize(&modulus);
        xmlSecSize size = n + 20;
        if (xmlSecBufferSetSize(&blob, size) < 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, klass, "xmlSecBufferSetSize",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)size);
            goto done;
        }
        xmlSecByte* b = xmlSecBufferGetData(&blob);
        // Clearing the blob sets the reserved bytes 2 and 3 and supplies the padding that
        // putNumber leaves to its caller.
        memset(b, 0, size);
        b[0] = PUBLICKEYBLOB;
        b[1] = 2;
        putDword(b + 4, CALG_RSA_KEYX);
        putDword(b + 8, kMagicRsa1);
        putDword(b + 12, (DWORD)(n * 8));
        // The usual exponent 65537 arrives as the bytes 01 00 01 and, with the zero already in the
        // field, reads as 01 00 01 00.
        putNumber(b + 16, &exponent);
        putNumber(b + 20, &modulus);
    }
    res = importPublicBlob(id, key, &blob);
done:
    xmlSecBnFinalize(&modulus);
    xmlSecBnFinalize(&exponent);
    xmlSecBufferFinalize(&blob);
    return res;
}

int xmlSecMSCryptoKeyDataDsaXmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                    xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == xmlSecMSCryptoKeyDataDsaGetKlass(), -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(node != NULL, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    const char* klass = MSC_NAME(id->name);
    if (xmlSecKeyGetValue(key) != NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_INVALID_KEY_DATA, "details=%s",
                    "key already has a value");
        return -1;
    }
    xmlSecBn nums[4];  // p, q, g, y
    static const char* const kInit[] = {"xmlSecBnInitialize(p)", "xmlSecBnInitialize(q)",
                                        "xmlSecBnInitialize(g)", "xmlSecBnInitialize(y)"};
    // Counts the numbers initialized so far. The loop at the end finalizes exactly that many, so a
    // failure in the middle does not touch uninitialized ones.
    int ready = 0;
    for (; ready < 4; ++ready) {
        if (xmlSecBnInitialize(&nums[ready], 0) < 0) {
            MSC_CALL_ERROR(klass, kInit[ready]);
            break;
        }
    }
    xmlSecBuffer blob;
    // The blob is initialized only if the four numbers are. The flag guards its use and its
    // finalize call, since otherwise it holds indeterminate data.
    bool blobReady = ready == 4 && xmlSecBufferInitialize(&blob, 0) == 0;
    if (ready == 4 && !blobReady) {
        MSC_CALL_ERROR(klass, "xmlSecBufferInitialize(blob)");
    }
    int res = -1;
    if (blobReady) {
        xmlSecBnPtr p = &nums[0], q = &nums[1], g = &nums[2], y = &nums[3];
        xmlNodePtr cur = xmlSecGetNextElementNode(node->children);
        // The chain stops at the first missing or malformed number, so the error reported is for
        // that one and the cursor does not move on.
        bool ok = readNumber(klass, &cur, xmlSecNodeDSAP, p, "xmlSecBnGetNodeValue(p)") == 0 &&
                  readNumber(klass, &cur, xmlSecNodeDSAQ, q, "xmlSecBnGetNodeValue(q)") == 0 &&
                  readNumber(klass, &cur, xmlSecNodeDSAG, g, "xmlSecBnGetNodeValue(g)") == 0;
        if (ok) {
            // The private value x, if present, stands between G and Y. It is passed over unread,
            // so the result is a public key.
            skipOptional(&cur, xmlSecNodeDSAX, xmlSecNs);
            ok = readNumber(klass, &cur, xmlSecNodeDSAY, y, "xmlSecBnGetNodeValue(y)") == 0;
        }
        if (ok) {
            // These optional elements are accepted in this order only. Whatever remains after them
            // is refused as unexpected.
            skipOptional(&cur, xmlSecNodeDSAJ, xmlSecDSigNs);
            skipOptional(&cur, xmlSecNodeDSASeed, xmlSecDSigNs);
            skipOptional(&cur, xmlSecNodeDSAPgenCounter, xmlSecDSigNs);
            if (cur != NULL) {
                xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_UNEXPECTED_NODE,
                            "node=%s", (const char*)cur->name);
                ok = false;
            }
        }
        // The length of p sets the width of the fields for g and y. After a failed read the value
        // is meaningless, but ok is then false and no blob is filled with it.
        xmlSecSize n = xmlSecBnGetSize(p);
        // A longer q would spill into the field of g, which starts 20 bytes after q.
        if (ok && xmlSecBnGetSize(q) > kDsaQSize) {
            xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                        "invalid size for '%s': actual=%lu is less than expected=%lu", "DSA key q",
                        (unsigned long)xmlSecBnGetSize(q), (unsigned long)kDsaQSize);
            ok = false;
        }
        // The fields for g and y are n bytes wide. A longer g would overwrite y, and a longer y
        // the seed structure behind it.
        for (xmlSecBnPtr v : {g, y}) {
            if (ok && xmlSecBnGetSize(v) > n) {
                xmlSecError(XMLSEC_ERRORS_HERE, klass, NULL, XMLSEC_ERRORS_R_NOT_IMPLEMENTED,
                            "invalid size for '%s': actual=%lu is more than expected=%lu",
                            v == g ? "DSA key g" : "DSA key y", (unsigned long)xmlSecBnGetSize(v),
                            (unsigned long)n);
                ok = false;
            }
        }
        // Header 16, p, g and y with n bytes each, q with 20 and the seed structure with 24. For n
        // = 128 that makes 444.
        xmlSecSize size = 3 * n + 60;
        if (ok && xmlSecBufferSetSize(&blob, size) < 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, klass, "xmlSecBufferSetSize",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)size);
            ok = false;
        }
        if (ok) {
            xmlSecByte* b = xmlSecBufferGetData(&blob);
            memset(b, 0, size);
            b[0] = PUBLICKEYBLOB;
            b[1] = 2;
            putDword(b + 4, CALG_DSS_SIGN);
            putDword(b + 8, kMagicDss1);
            putDword(b + 12, (DWORD)(n * 8));
            putNumber(b + 16, p);
            // With n = 128 the fields start at 144 for q, 164 for g and 292 for y. The constant 36
            // is the header plus the 20 bytes of q, so a q shorter than its field does not shift
            // what follows.
            putNumber(b + 16 + n, q);
            putNumber(b + 36 + n, g);
            putNumber(b + 36 + 2 * n, y);
            // This is the counter at the start of the seed structure, at offset 420 for n = 128.
            // The value marks seed and counter as absent, and the 20 seed bytes after it stay
            // zero.
            putDword(b + 36 + 3 * n, 0xFFFFFFFF);  // no seed
            res = importPublicBlob(id, key, &blob);
        }
        xmlSecBufferFinalize(&blob);
    }
    for (int i = 0; i < ready; ++i) {
        xmlSecBnFinalize(&nums[i]);
    }
    return res;
}

int xmlSecMSCryptoKeyDataRsaXmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == xmlSecMSCryptoKeyDataRsaGetKlass(), -1);
    xmlSecAssert2(key != NULL, -1);
    // writeKeyValue takes the value and its handle without checking the class again, so this test
    // has to come first.
    xmlSecAssert2(xmlSecKeyDataCheckId(xmlSecKeyGetValue(key), xmlSecMSCryptoKeyDataRsaGetKlass()),
                  -1);
    xmlSecAssert2(node != NULL, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    return writeKeyValue(id, key, node);
}

int xmlSecMSCryptoKeyDataDsaXmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == xmlSecMSCryptoKeyDataDsaGetKlass(), -1);
    xmlSecAssert2(key != NULL, -1);
    // The id alone selects the DSA layout in writeKeyValue, so the key's value must be shown to be
    // of that class before the call.
    xmlSecAssert2(xmlSecKeyDataCheckId(xmlSecKeyGetValue(key), xmlSecMSCryptoKeyDataDsaGetKlass()),
                  -1);
    xmlSecAssert2(node != NULL, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    return writeKeyValue(id, key, node);
}

}  // namespace mscrypto
