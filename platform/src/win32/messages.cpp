/*
 * Maps a Win32 code or an HRESULT to its message text, using the English table below or a Russian
 * one obtained through system_messages_russian. system_message picks the table, scans it for the
 * exact code, and only then retries an HRESULT that wraps a Win32 code as that plain code.
 * system_messages hands out the English table with its row count, and the lookup reads the table
 * through it too, so a new row reaches both without further changes. A code with no text comes
 * back as a null pointer, which message_text in the FormatMessage code turns into
 * ERROR_MR_MID_NOT_FOUND.
 */
#include "win32/messages.h"

#include "win32/winerror.h"

namespace trv {
namespace {

// The line break is joined to the text at compile time, so the text must be a string literal, not
// a variable. A text split over several literals still gets a single break, at its very end. Rows
// are written without their own "\r\n", or the message would end in two. The cast lets plain Win32
// codes and HRESULTs share one unsigned column: braces refuse to convert a negative constant to
// DWORD implicitly. FormatMessage keeps the final break when the width is 0 and turns it into a
// space for any other width.
#define ROW(code, text) \
    { static_cast<DWORD>(code), text "\r\n" }

// Kept as data: adding a code is adding a row.
const SystemMessage kMessages[] = {
    // Win32 codes
    ROW(ERROR_SUCCESS, "The operation succeeded."),
    ROW(ERROR_INVALID_FUNCTION, "The function is not valid for this object."),
    ROW(ERROR_FILE_NOT_FOUND, "The file could not be found."),
    ROW(ERROR_PATH_NOT_FOUND, "The path could not be found."),
    ROW(ERROR_ACCESS_DENIED, "Access is denied."),
    ROW(ERROR_INVALID_HANDLE, "The handle is not valid."),
    ROW(ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory to complete the operation."),
    ROW(ERROR_BAD_FORMAT, "The data is not in the expected format."),
    ROW(ERROR_INVALID_DATA, "The data is not valid."),
    ROW(ERROR_OUTOFMEMORY, "Memory ran out before the operation could complete."),
    ROW(ERROR_WRITE_FAULT, "The file could not be written."),
    ROW(ERROR_NOT_SUPPORTED, "This request is not supported."),
    ROW(ERROR_FILE_EXISTS, "The file already exists."),
    ROW(ERROR_DISK_FULL, "There is not enough space on the disk."),
    ROW(ERROR_INVALID_PARAMETER, "A parameter is not valid."),
    ROW(ERROR_CALL_NOT_IMPLEMENTED, "This function is not available on this system."),
    ROW(ERROR_MOD_NOT_FOUND, "A library the operation needs could not be loaded."),
    ROW(ERROR_INSUFFICIENT_BUFFER, "The buffer passed to the function is too small."),
    ROW(ERROR_INVALID_NAME, "The name has an invalid syntax."),
    ROW(ERROR_BAD_PATHNAME, "The path name is not valid."),
    ROW(ERROR_ALREADY_EXISTS, "The object cannot be created because it already exists."),
    ROW(ERROR_MORE_DATA, "More data is available than the buffer can hold."),
    ROW(ERROR_NO_MORE_ITEMS, "There are no more items."),
    ROW(ERROR_MR_MID_NOT_FOUND, "There is no message text for this message number."),
    ROW(ERROR_INVALID_FLAGS, "The flags are not valid."),
    ROW(ERROR_NO_UNICODE_TRANSLATION,
        "The text contains a character that has no mapping in the target character set."),
    ROW(ERROR_NOT_FOUND, "The element could not be found."),
    ROW(ERROR_CANCELLED, "The operation was cancelled by the user."),
    ROW(ERROR_ACCESS_DISABLED_BY_POLICY, "Access to this resource is blocked by policy."),
    ROW(ERROR_WRONG_PASSWORD, "The password is not correct."),
    ROW(ERROR_FUNCTION_FAILED, "The function did not complete successfully."),
    ROW(ERROR_INVALID_TIME, "The time is not valid."),
    ROW(ERROR_INVALID_STATE, "The object is in a state that does not allow this operation."),
    ROW(ERROR_ARITHMETIC_OVERFLOW, "The result is too large for the field that holds it."),
    ROW(ERROR_DLL_INIT_FAILED, "A component could not be initialised."),
    ROW(ERROR_XML_PARSE_ERROR, "The XML data could not be parsed."),
    ROW(ERROR_XMLDSIG_ERROR, "The XML signature is missing a part or could not be processed."),
    ROW(ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."),
    ROW(ERROR_UNSUPPORTED_TYPE, "The data is of a type that is not supported."),
    ROW(ERROR_OBJECT_ALREADY_EXISTS, "The object already exists."),
    ROW(ERROR_INTERNET_TIMEOUT, "The connection to the server timed out."),
    ROW(ERROR_INTERNET_UNRECOGNIZED_SCHEME, "The URL uses a scheme that is not supported."),
    ROW(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, "The server requires a client certificate."),
    ROW(ERROR_INTERNET_CANNOT_CONNECT, "The connection to the server could not be made."),
    ROW(ERROR_INTERNET_CONNECTION_RESET, "The connection to the server was reset."),
    ROW(ERROR_INTERNET_INVALID_SERVER_RESPONSE, "The server's response could not be read as HTTP."),
    ROW(ERROR_INTERNET_REDIRECT_FAILED, "The redirection could not be followed."),
    ROW(ERROR_INTERNET_SECURE_FAILURE, "The server's certificate could not be verified."),
    ROW(ERROR_FILE_TOO_LARGE, "The data is larger than the limit allowed."),

    // Generic HRESULTs
    ROW(E_NOTIMPL, "This operation is not implemented."),
    ROW(E_POINTER, "A pointer is not valid."),
    ROW(E_ABORT, "The operation was aborted."),
    ROW(E_FAIL, "An unspecified error occurred."),
    ROW(E_UNEXPECTED, "An unexpected failure occurred."),
    ROW(E_INVALIDARG, "One or more arguments are not valid."),

    // Cryptographic providers
    ROW(NTE_BAD_UID, "The cryptographic provider handle is not valid."),
    ROW(NTE_BAD_HASH, "The hash object is not valid."),
    ROW(NTE_BAD_KEY, "The key is not valid."),
    ROW(NTE_BAD_LEN, "The length is not valid."),
    ROW(NTE_BAD_DATA, "The data is not valid."),
    ROW(NTE_BAD_SIGNATURE, "The signature is not valid."),
    ROW(NTE_BAD_VER, "The version of the provider is wrong."),
    ROW(NTE_BAD_ALGID, "The algorithm is not valid for this operation."),
    ROW(NTE_BAD_FLAGS, "The flags given are not valid."),
    ROW(NTE_BAD_TYPE, "The type given is not valid."),
    ROW(NTE_BAD_KEY_STATE, "The key cannot be used in its current state."),
    ROW(NTE_BAD_HASH_STATE, "The hash cannot be used in its current state."),
    ROW(NTE_NO_KEY, "The key does not exist."),
    ROW(NTE_NO_MEMORY, "The provider ran out of memory."),
    ROW(NTE_EXISTS, "The object already exists."),
    ROW(NTE_PERM, "Access to the object is denied."),
    ROW(NTE_NOT_FOUND, "The object could not be found."),
    ROW(NTE_DOUBLE_ENCRYPT, "The data is already encrypted."),
    ROW(NTE_BAD_PROVIDER, "The provider name is not valid."),
    ROW(NTE_BAD_PROV_TYPE, "The provider type is not valid."),
    ROW(NTE_BAD_PUBLIC_KEY, "The public key of the provider is not valid."),
    ROW(NTE_BAD_KEYSET, "The key container does not exist."),
    ROW(NTE_PROV_TYPE_NOT_DEF, "The provider type is not registered."),
    ROW(NTE_PROV_TYPE_ENTRY_BAD, "The registration of the provider type is not valid."),
    ROW(NTE_KEYSET_NOT_DEF, "The key container is not registered."),
    ROW(NTE_KEYSET_ENTRY_BAD, "The registration of the key container is not valid."),
    ROW(NTE_PROV_TYPE_NO_MATCH, "The provider type does not match the registered value."),
    ROW(NTE_SIGNATURE_FILE_BAD, "The signature of the provider file could not be verified."),
    ROW(NTE_PROVIDER_DLL_FAIL, "The provider library could not be loaded or initialised."),
    ROW(NTE_PROV_DLL_NOT_FOUND, "The provider library could not be found."),
    ROW(NTE_BAD_KEYSET_PARAM, "The key container parameter is not valid."),
    ROW(NTE_FAIL, "An internal error occurred in the provider."),
    ROW(NTE_SYS_ERR, "A system error occurred in the provider."),
    ROW(NTE_SILENT_CONTEXT,
        "The provider needs user interaction, which this context does not allow."),
    ROW(NTE_TOKEN_KEYSET_STORAGE_FULL, "The token has no room left for another key container."),
    ROW(NTE_TEMPORARY_PROFILE, "The profile is temporary, so the request cannot be met."),
    ROW(NTE_FIXEDPARAMETER, "This parameter is fixed and cannot be changed."),
    ROW(NTE_INVALID_HANDLE, "The handle given is not valid."),
    ROW(NTE_INVALID_PARAMETER, "The parameter given is not valid."),
    ROW(NTE_BUFFER_TOO_SMALL, "The buffer given is too small for the value."),
    ROW(NTE_NOT_SUPPORTED, "The requested operation is not supported."),
    ROW(NTE_NO_MORE_ITEMS, "There are no more items to return."),
    ROW(SEC_E_INTERNAL_ERROR, "An internal error occurred in the security package."),

    // Cryptographic messages and objects
    ROW(CRYPT_E_MSG_ERROR, "An error occurred while processing the cryptographic message."),
    ROW(CRYPT_E_UNKNOWN_ALGO, "The cryptographic algorithm is not known."),
    ROW(CRYPT_E_OID_FORMAT, "The object identifier is badly formed."),
    ROW(CRYPT_E_INVALID_MSG_TYPE, "The message type is not valid."),
    ROW(CRYPT_E_UNEXPECTED_ENCODING, "The message is not encoded as expected."),
    ROW(CRYPT_E_AUTH_ATTR_MISSING, "The message lacks an expected authenticated attribute."),
    ROW(CRYPT_E_HASH_VALUE, "The hash value does not match."),
    ROW(CRYPT_E_INVALID_INDEX, "The index value is out of range."),
    ROW(CRYPT_E_ALREADY_DECRYPTED, "The message content has already been decrypted."),
    ROW(CRYPT_E_NOT_DECRYPTED, "The message content has not been decrypted yet."),
    ROW(CRYPT_E_RECIPIENT_NOT_FOUND, "The enveloped-data message has no such recipient."),
    ROW(CRYPT_E_CONTROL_TYPE, "The control type is not valid."),
    ROW(CRYPT_E_ISSUER_SERIALNUMBER, "The issuer and serial number are not valid."),
    ROW(CRYPT_E_SIGNER_NOT_FOUND, "The original signer could not be found."),
    ROW(CRYPT_E_ATTRIBUTES_MISSING, "The message lacks the requested attributes."),
    ROW(CRYPT_E_STREAM_MSG_NOT_READY, "The streamed message cannot yet return the requested data."),
    ROW(CRYPT_E_STREAM_INSUFFICIENT_DATA,
        "The streamed message needs more data before it can go on."),
    ROW(CRYPT_E_BAD_LEN, "The length given for the output data is too small."),
    ROW(CRYPT_E_BAD_ENCODE, "An error occurred while encoding or decoding."),
    ROW(CRYPT_E_FILE_ERROR, "An error occurred while reading or writing a file."),
    ROW(CRYPT_E_NOT_FOUND, "The object or property could not be found."),
    ROW(CRYPT_E_EXISTS, "The object or property already exists."),
    ROW(CRYPT_E_NO_PROVIDER, "No provider was given for the store or object."),
    ROW(CRYPT_E_SELF_SIGNED, "The certificate is self-signed."),
    ROW(CRYPT_E_DELETED_PREV, "The previous certificate or revocation list was deleted."),
    ROW(CRYPT_E_NO_MATCH, "No match could be found for the object."),
    ROW(CRYPT_E_UNEXPECTED_MSG_TYPE, "The message type is not the one the operation expects."),
    ROW(CRYPT_E_NO_KEY_PROPERTY, "The certificate has no property that refers to a private key."),
    ROW(CRYPT_E_NO_DECRYPT_CERT, "No certificate with a private key for decryption was found."),
    ROW(CRYPT_E_BAD_MSG, "This is not a cryptographic message, or it is badly formed."),
    ROW(CRYPT_E_NO_SIGNER, "The signed message has no signer for the given index."),
    ROW(CRYPT_E_PENDING_CLOSE, "The store was closed while contexts from it are still in use."),
    ROW(CRYPT_E_REVOKED, "The certificate has been revoked."),
    ROW(CRYPT_E_NO_REVOCATION_DLL, "No module was found to check the revocation."),
    ROW(CRYPT_E_NO_REVOCATION_CHECK, "The revocation of the certificate could not be checked."),
    ROW(CRYPT_E_REVOCATION_OFFLINE, "The revocation server could not be reached."),
    ROW(CRYPT_E_NOT_IN_REVOCATION_DATABASE,
        "The certificate is not in the database of the revocation server."),
    ROW(CRYPT_E_INVALID_NUMERIC_STRING, "The text contains a character that is not numeric."),
    ROW(CRYPT_E_INVALID_PRINTABLE_STRING, "The text contains a character that is not printable."),
    ROW(CRYPT_E_INVALID_IA5_STRING, "The text contains a character outside the IA5 set."),
    ROW(CRYPT_E_INVALID_X500_STRING, "The text of the X.500 name is not valid."),
    ROW(CRYPT_E_NOT_CHAR_STRING, "The value is not a character string."),
    ROW(CRYPT_E_SECURITY_SETTINGS, "The operation was stopped by the security settings."),
    ROW(CRYPT_E_NO_VERIFY_USAGE_CHECK, "The usage of the certificate could not be checked."),
    ROW(CRYPT_E_VERIFY_USAGE_OFFLINE, "The server needed to check the usage could not be reached."),
    ROW(CRYPT_E_NOT_IN_CTL, "The subject is not in the trust list."),
    ROW(CRYPT_E_NO_TRUSTED_SIGNER, "No trusted signer was found to verify the signature."),
    ROW(CRYPT_E_OSS_ERROR, "An error occurred in the ASN.1 coder."),
    ROW(CRYPT_E_ASN1_ERROR, "An ASN.1 error occurred."),
    ROW(CRYPT_E_ASN1_INTERNAL, "An internal error occurred in the ASN.1 coder."),
    ROW(CRYPT_E_ASN1_EOD, "The ASN.1 data ended unexpectedly."),
    ROW(CRYPT_E_ASN1_CORRUPT, "The ASN.1 data is corrupt."),
    ROW(CRYPT_E_ASN1_LARGE, "The ASN.1 value is too large."),
    ROW(CRYPT_E_ASN1_CONSTRAINT, "An ASN.1 constraint is violated."),
    ROW(CRYPT_E_ASN1_MEMORY, "The ASN.1 coder ran out of memory."),
    ROW(CRYPT_E_ASN1_OVERFLOW, "An ASN.1 value overflowed."),
    ROW(CRYPT_E_ASN1_BADPDU, "The ASN.1 coder does not support this type."),
    ROW(CRYPT_E_ASN1_BADARGS, "The arguments given to the ASN.1 coder are not valid."),
    ROW(CRYPT_E_ASN1_BADREAL, "The ASN.1 real value is not valid."),
    ROW(CRYPT_E_ASN1_BADTAG, "The ASN.1 tag is not valid."),
    ROW(CRYPT_E_ASN1_CHOICE, "The ASN.1 choice value is not valid."),
    ROW(CRYPT_E_ASN1_RULE, "The ASN.1 encoding rule is not valid."),
    ROW(CRYPT_E_ASN1_UTF8, "The ASN.1 UTF-8 text is not valid."),
    ROW(CRYPT_E_ASN1_PDU_TYPE, "The ASN.1 type is not valid."),
    ROW(CRYPT_E_ASN1_NYI, "This ASN.1 feature is not implemented."),

    // Trust and certificates
    ROW(TRUST_E_CERT_SIGNATURE, "The signature of the certificate could not be verified."),
    ROW(TRUST_E_TIME_STAMP,
        "The time-stamp signature or certificate could not be verified or is "
        "malformed."),
    ROW(TRUST_E_BAD_DIGEST, "The digital signature of the object did not verify."),
    ROW(TRUST_E_BASIC_CONSTRAINTS,
        "The basic constraints of a certificate are not valid or are "
        "missing."),
    ROW(TRUST_E_NOSIGNATURE, "The object has no signature."),
    ROW(CERT_E_EXPIRED, "A certificate is outside its validity period."),
    ROW(CERT_E_VALIDITYPERIODNESTING,
        "The validity periods of the certificate chain do not nest correctly."),
    ROW(CERT_E_ROLE, "A certificate that only an end entity may use is used as an authority."),
    ROW(CERT_E_PATHLENCONST, "A path length constraint in the certificate chain is violated."),
    ROW(CERT_E_CRITICAL, "A certificate has a critical extension that is not understood."),
    ROW(CERT_E_PURPOSE, "The certificate is being used for a purpose it does not allow."),
    ROW(CERT_E_ISSUERCHAINING, "A certificate was not issued by its parent certificate."),
    ROW(CERT_E_MALFORMED, "A certificate is missing or has a field of the wrong value."),
    ROW(CERT_E_UNTRUSTEDROOT, "The certificate chain ends in a root that is not trusted."),
    ROW(CERT_E_CHAINING, "A certificate chain could not be built to a trusted root."),
    ROW(TRUST_E_FAIL, "A generic trust failure occurred."),
    ROW(CERT_E_REVOKED, "A certificate was revoked by its issuer."),
    ROW(CERT_E_UNTRUSTEDTESTROOT, "The chain ends in a test root that is not trusted."),
    ROW(CERT_E_REVOCATION_FAILURE, "The revocation of the certificate could not be checked."),
    ROW(CERT_E_CN_NO_MATCH, "The name of the certificate does not match the name given."),
    ROW(CERT_E_WRONG_USAGE, "The certificate is not valid for the requested usage."),
    ROW(CERT_E_INVALID_POLICY, "The certificate has a policy that is not valid."),
    ROW(CERT_E_INVALID_NAME, "The certificate has a name that is not valid or not permitted."),

    // Smart cards and key containers
    ROW(SCARD_E_INVALID_PARAMETER,
        "One or more parameters given to the card subsystem are not "
        "valid."),
    ROW(SCARD_E_CARD_UNSUPPORTED,
        "The key container name is malformed, or the container belongs "
        "to another provider."),
    ROW(SCARD_E_UNEXPECTED, "The card subsystem failed in an unexpected way."),
};

#undef ROW

}  // namespace

// Gives other source files access to the table, which has internal linkage and cannot be named
// outside this one. The count is the number of rows, not bytes, and follows the table by itself
// when a row is added. It is written without a check, so the pointer must not be null.
const SystemMessage* system_messages(size_t* count) {
    *count = sizeof(kMessages) / sizeof(kMessages[0]);
    // The table is static and constant: the pointer stays valid for the life of the program, and
    // the caller must neither free it nor write through it. No row marks the end, so a reader has
    // to stop at the count.
    return kMessages;
}

// Finds the text for a code in one language, or returns null. The exact code is tried first, so an
// HRESULT with its own row keeps its own wording: E_INVALIDARG, 0x80070057, gives "One or more
// arguments are not valid." although its low half, 87, is ERROR_INVALID_PARAMETER with a different
// text. Only when no row matches is the wrapped Win32 code looked up. Code 0 is an ordinary row,
// ERROR_SUCCESS, so it yields a text and not null.
const char* system_message(DWORD code, bool russian) {
    // Filled in by whichever table function is called below. Both take its address, so it has to
    // be declared before the choice is made.
    size_t count = 0;
    // The language is settled once for the whole lookup. A code that is absent from the Russian
    // table is not looked for in the English one, so a row added to the English table needs a
    // Russian counterpart if Russian callers are to get a text for that code. Callers decide the
    // flag beforehand; FormatMessage sets it from the primary language and sends every language
    // but Russian to English.
    const SystemMessage* table =
        russian ? system_messages_russian(&count) : system_messages(&count);
    // The scan is linear, so the rows need no sorting and can stay grouped by subject. If two rows
    // carried the same code, the first would win and the later one would never be returned. A code
    // without a row costs a full pass, and a wrapped one may cost a second pass after it is
    // unwrapped.
    for (size_t i = 0; i < count; ++i) {
        // All 32 bits are compared, so a plain code and its HRESULT form are different keys here.
        // Code 5 matches the ERROR_ACCESS_DENIED row directly, while 0x80070005 matches nothing in
        // the English table and goes on to the step after the loop.
        if (table[i].code == code) {
            // The caller gets a pointer to the table's own text, not a copy, and must not free or
            // change it. For English it is a string literal that already ends in "\r\n";
            // FormatMessage copies it into a string before it changes line breaks or wraps.
            return table[i].text;
        }
    }
    // An upper half of 0x8007 marks a failure HRESULT that carries a Win32 code in its low 16
    // bits, the form HRESULT_FROM_WIN32 produces. For 0x80070005 the mask leaves 0x80070000 and
    // the low half is 5. E_FAIL, 0x80004005, has another upper half and is never unwrapped, since
    // its low bits are not a Win32 code. A low half of 0 is excluded, because 0x80070000 would
    // otherwise find the ERROR_SUCCESS row and describe a failure as "The operation succeeded."
    if ((code & 0xFFFF0000u) == 0x80070000u && (code & 0xFFFFu) != 0) {
        // The call repeats the search with the plain code in the same language, so 0x80070005 ends
        // with "Access is denied." It cannot recurse further: the new code is at most 0xFFFF, its
        // upper half is 0, and the test above fails on the second pass. If the plain code has no
        // row either, the null from the inner call is passed on unchanged.
        return system_message(code & 0xFFFFu, russian);
    }
    // Null is the only sign that there is no text, and no generic message is put in its place.
    // Callers have to test for it before using the result: message_text does so ahead of
    // apply_width, which builds a std::string from the pointer and must not be given null.
    return nullptr;
}

}  // namespace trv
