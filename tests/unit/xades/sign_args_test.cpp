// XadesSign's refusals before any document is read: the size rules, the type word, the flags
// block, null inputs and outputs. Each refusal is FALSE, a last error, and no blob written.
#include <gtest/gtest.h>

#include "trovane_xades.h"

namespace {

// A non-zero size goes as it stands into the size member of its structure, while the structure
// behind it is always complete. A short size is therefore only a claim about how much may be read.
struct ArgCase {
    const char* name;
    DWORD messageSize;  // 0: pSignPara null
    DWORD paraSize;     // 0: pXadesSignPara null
    DWORD typeWord;
    DWORD extraSize;  // 0: no flags block
    bool nullDocument;
    bool nullOutput;
    DWORD error;
};

// The sizes follow the 64-bit layout: a message of 8 bytes ends where its pointer begins, and 16
// take it in. A parameter size of 4 covers dwSize alone; 8 adds dwSignatureType but no
// certificate. A structure left out gives CRYPT_E_NOT_FOUND, a malformed one E_INVALIDARG.
const ArgCase kCases[] = {
    {"message size below pXadesSignPara", 8, 72, 0x20, 0, false, false, (DWORD)E_INVALIDARG},
    {"para size below dwSignatureType", 16, 4, 0x20, 0, false, false, (DWORD)E_INVALIDARG},
    {"XAdES-A is never signed", 16, 72, 0x7D0, 0, false, false, (DWORD)E_INVALIDARG},
    {"unknown XAdES type", 16, 72, 0x30, 0, false, false, (DWORD)E_INVALIDARG},
    {"both flags with a form outside 0-2", 16, 72, 0x00030023, 0, false, false,
     (DWORD)E_INVALIDARG},
    {"null document", 16, 72, 0x20, 0, true, false, (DWORD)E_INVALIDARG},
    {"null output", 16, 72, 0x20, 0, false, true, (DWORD)E_INVALIDARG},
    {"flags block too short for its flags", 16, 72, 0x20, 4, false, false, (DWORD)E_INVALIDARG},
    {"no parameters", 0, 0, 0x20, 0, false, false, (DWORD)CRYPT_E_NOT_FOUND},
    {"no XAdES parameters", 16, 0, 0x20, 0, false, false, (DWORD)CRYPT_E_NOT_FOUND},
    {"no certificate", 16, 72, 0x20, 0, false, false, (DWORD)E_INVALIDARG},
    {"certificate beyond dwSize", 16, 8, 0x20, 0, false, false, (DWORD)E_INVALIDARG},
    {"redundancy flag passes the type checks", 16, 72, 0x00010003, 0, false, false,
     (DWORD)E_INVALIDARG},
};

TEST(XadesSignArgs, RefusedBeforeTheDocumentIsRead) {
    const char doc[] = "<a/>";
    for (const ArgCase& c : kCases) {
        XADES_EXTRA_PARA extra{c.extraSize, XADES_FLAG_CHECK_CHAIN_NOW};
        // Zeroed apart from the members set below, so pSignerCert is null in every row and the
        // table needs neither key nor store.
        XADES_SIGN_PARA para{};
        para.dwSize = c.paraSize;
        para.dwSignatureType = c.typeWord;
        para.pExtraPara = c.extraSize ? &extra : nullptr;
        XADES_SIGN_MESSAGE_PARA message{c.messageSize, c.paraSize ? &para : nullptr};
        // The address is only compared, not followed: a refusal must leave the output pointer
        // alone and not even set it to null.
        PCRYPT_DATA_BLOB out = reinterpret_cast<PCRYPT_DATA_BLOB>(&message);  // a canary
        // Cleared so that an error left by the row before cannot pass for this one's.
        CSP_SetLastError(0);
        BOOL ok = XadesSign(c.messageSize ? &message : nullptr, nullptr, FALSE,
                            c.nullDocument ? nullptr : reinterpret_cast<const BYTE*>(doc),
                            sizeof doc - 1, c.nullOutput ? nullptr : &out);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(CSP_GetLastError(), c.error) << c.name;
        EXPECT_EQ(out, reinterpret_cast<PCRYPT_DATA_BLOB>(&message)) << c.name;
    }
}

}  // namespace
