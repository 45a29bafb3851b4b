// Error texts for host applications: the platform's text where it has one, the library's own text
// for the few codes hosts meet that the platform does not describe well or at all. Both come
// without the line break that ends the platform's texts, so a host can print one inside a line.
#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

#include "common/win32_shims.h"
#include "trovane_common.h"

namespace {

// Pairs a result code with its text in both languages. The pointers refer to string literals, so
// an entry owns nothing and text_of can hand them out as they are.
struct OwnText {
    // Unsigned, so that values such as 0x80097010 can stand in the braces of the tables without a
    // narrowing conversion; GetErrorMessage casts its int code to match.
    DWORD code;
    const wchar_t* english;
    const wchar_t* russian;
};

// Kept out of kFallbackTexts because it replaces a platform text instead of filling in for a
// missing one: GetErrorMessage compares it only after FormatMessageW has returned something.
const OwnText kWrongContainer = {
    (DWORD)SCARD_E_CARD_UNSUPPORTED,
    L"Wrong name format or an attempt is made to open container of another CSP.",
    L"Неверный формат имени или попытка открыть контейнер другого криптопровайдера."};

// Given only when the platform has no text for the code.
const OwnText kFallbackTexts[] = {
    // Codes of the library's own (src/common/codes.h).
    {0x80097010, L"The signature does not meet what its signature policy or the caller requires.",
     L"Подпись не отвечает требованиям своей политики подписи или вызывающей стороны."},
    {0x80010136, L"No unique identifier could be made for a new element.",
     L"Не удалось создать уникальный идентификатор для нового элемента."},
    {0x80880230, L"The Store object does not represent an opened certificate store.",
     L"Объект Store не был инициализирован."},
    {0xC00D1328, L"The URL contains an invalid scheme.", L"URL-адрес содержит некорректную схему."},
    {0xC2130109, L"The CAdES-C time-stamp is earlier than the signature time-stamp.",
     L"Штамп времени CAdES-C раньше штампа времени на подпись."},
    {0xC213010E, L"The archive time-stamp is earlier than the time-stamp before it.",
     L"Архивный штамп времени раньше предшествующего ему штампа времени."},
    {0xC213010F, L"An archive-timestamp-v3 attribute does not hold exactly one value.",
     L"Атрибут archive-timestamp-v3 содержит не ровно одно значение."},
    // The time-stamp client (trovane_tsp.h).
    {0xC2100100,
     L"The time-stamping authority could not be reached or did not answer with HTTP status 200.",
     L"Служба штампов времени недоступна или ответила не кодом HTTP 200."},
    {0xC2100101,
     L"The time-stamp policy denies the authentication type of the time-stamping authority.",
     L"Политика штампов времени запрещает тип аутентификации службы штампов времени."},
    {0xC2100102, L"The time-stamp policy denies the authentication type of the proxy.",
     L"Политика штампов времени запрещает тип аутентификации прокси-сервера."},
    {0xC2100103,
     L"The time-stamp policy does not allow the address of the time-stamping authority or proxy.",
     L"Политика штампов времени не разрешает адрес службы штампов времени или прокси-сервера."},
    {0xC2100104, L"The time-stamp policy requires a nonce, or does not allow one.",
     L"Политика штампов времени требует nonce или запрещает его."},
    {0xC2100110, L"The time-stamp policy does not allow the hash algorithm.",
     L"Политика штампов времени не разрешает алгоритм хэширования."},
    {0xC2100111, L"The time-stamp policy does not allow the policy identifier of the request.",
     L"Политика штампов времени не разрешает идентификатор политики запроса."},
    {0xC2100120, L"The nonce of the time-stamp is not the nonce of the request.",
     L"Nonce штампа времени не совпадает с nonce запроса."},
    {0xC2100121, L"No address of a time-stamping authority is given.",
     L"Не задан адрес службы штампов времени."},
    {0xC2100122,
     L"The time of the time-stamp lies outside the allowed accuracy around the local clock.",
     L"Время штампа времени выходит за допустимую точность относительно локальных часов."},
    {0xC2100123, L"There is no data hash to time-stamp.",
     L"Нет хэш-значения данных для штампа времени."},
    {0xC2100124, L"The time-stamp was not granted.", L"Штамп времени не выдан."},
    {0xC2100125,
     L"The certificate is not the one the time-stamp's signer identifier or authority name names.",
     L"Сертификат не тот, на который указывает идентификатор подписанта или имя службы штампа "
     L"времени."},
    {0xC2100126, L"The time-stamp was issued under another policy than the one requested.",
     L"Штамп времени выдан по иной политике, чем запрошенная."},
    {0xC2100127, L"The time-stamp token carries more certificates than are accepted.",
     L"Штамп времени содержит больше сертификатов, чем допускается."},
    // The OCSP client (trovane_ocsp.h).
    {0xC2110100, L"The OCSP responder could not be reached or did not answer with HTTP status 200.",
     L"OCSP-служба недоступна или ответила не кодом HTTP 200."},
    {0xC2110101, L"The OCSP policy denies the authentication type of the OCSP responder.",
     L"Политика OCSP запрещает тип аутентификации OCSP-службы."},
    {0xC2110102, L"The OCSP policy denies the authentication type of the proxy.",
     L"Политика OCSP запрещает тип аутентификации прокси-сервера."},
    {0xC2110103, L"The OCSP policy does not allow the address of the OCSP responder or proxy.",
     L"Политика OCSP не разрешает адрес OCSP-службы или прокси-сервера."},
    {0xC2110104, L"The nonce or an extension of the OCSP request is against the OCSP policy.",
     L"Nonce или расширение OCSP-запроса противоречит политике OCSP."},
    {0xC2110110, L"The OCSP policy does not allow signed requests.",
     L"Политика OCSP запрещает подписанные запросы."},
    {0xC2110111, L"The OCSP policy does not allow unsigned requests.",
     L"Политика OCSP запрещает неподписанные запросы."},
    {0xC2110120, L"The nonce of the OCSP response is not the nonce of the request.",
     L"Nonce OCSP-ответа не совпадает с nonce запроса."},
    {0xC2110121, L"No address of an OCSP responder is given.", L"Не задан адрес OCSP-службы."},
    {0xC2110122, L"The producedAt time of the OCSP response lies outside the allowed window.",
     L"Время producedAt OCSP-ответа выходит за допустимые пределы."},
    {0xC2110123, L"The thisUpdate time of the OCSP response is too old or in the future.",
     L"Время thisUpdate OCSP-ответа слишком давнее или ещё не наступило."},
    {0xC2110124, L"The nextUpdate time of the OCSP response has passed.",
     L"Время nextUpdate OCSP-ответа уже прошло."},
    {0xC2110125, L"The OCSP response holds no answer for the certificate asked about.",
     L"OCSP-ответ не содержит ответа о запрошенном сертификате."},
    {0xC2110126, L"The OCSP responder reports the certificate as revoked.",
     L"OCSP-служба сообщает, что сертификат отозван."},
    {0xC2110127, L"The OCSP responder does not know the certificate.",
     L"OCSP-службе неизвестен сертификат."},
    {0xC2110128, L"The OCSP response is not successful.", L"OCSP-ответ не является успешным."},
    {0xC2110129, L"The OCSP response carries an unknown critical extension.",
     L"OCSP-ответ содержит неизвестное критическое расширение."},
    {0xC2110130, L"The clock of the OCSP responder lags behind the time of the time-stamp.",
     L"Часы OCSP-службы отстают от времени штампа времени."},
    {0x80040007, L"No OCSP response has been imported.", L"OCSP-ответ не импортирован."},
    {0x8004D011, L"The OCSP request was changed after it was signed, or is verified unsigned.",
     L"OCSP-запрос изменён после подписи или проверяется неподписанным."},
};

// The last resort, which keeps an unlisted code from giving an empty string. Its code of 0 is not
// compared with anything; only the texts are read.
const OwnText kInternalError = {0, L"Internal error.", L"Внутренняя ошибка."};

// A neutral language id follows the process's LC_MESSAGES, read once: later locale changes of
// the process do not change the answer.
bool check_locale_is_russian(unsigned int languageId) {
    // The low ten bits of a language id are the primary language, the bits above them the
    // sublanguage: 0x0419 & 0x3FF is 0x19, Russian, while 0x0409 gives 0x09, English.
    unsigned int primary = languageId & 0x3FF;
    if (primary == 0x19) {
        return true;
    }
    // A caller that names another language gets English, whatever the locale: 0x0407 leaves 7 here
    // and ends in false. Only a primary language of 0 goes on to the locale.
    if (primary != 0) {
        return false;
    }
    // setlocale with a null locale only queries. The answer is copied because a later setlocale
    // call may overwrite the string it points to. A host that wants its own locale followed must
    // set it before the first neutral request; until then a C program runs in the "C" locale, and
    // that reading would stay for the life of the process.
    static const std::string locale = [] {
        const char* current = setlocale(LC_MESSAGES, nullptr);
        return std::string(current != nullptr ? current : "");
    }();
    // Only the first five characters count, so "ru_RU.UTF-8" matches and "ru_UA.UTF-8" does not. A
    // shorter or empty name is compared as far as it goes and simply fails to match.
    static const bool russian = locale.compare(0, 5, "ru_RU") == 0;
    return russian;
}

// Settles a neutral id by itself, so callers pass the id they were given.
const wchar_t* text_of(const OwnText& own, unsigned int languageId) {
    return check_locale_is_russian(languageId) ? own.russian : own.english;
}

}  // namespace

// Tries the sources in a fixed order: the platform's text, with kWrongContainer put in its place
// for that one code, then kFallbackTexts, then kInternalError. The code is an int so that an
// HRESULT can be passed unchanged; it is cast to DWORD wherever it is compared.
ATL::CStringT<wchar_t, ATL::StrTraitATL<wchar_t, ATL::ChTraitsCRT<wchar_t> > > GetErrorMessage(
    int code, unsigned int languageId) {
    const DWORD kBufferChars = 1024;
    wchar_t buffer[kBufferChars] = {};
    // A neutral id is settled here, so the platform is asked in the language the answer is in.
    const DWORD language =
        languageId <= 0xFFFF && (languageId & 0x3FF) == 0 && check_locale_is_russian(languageId)
            ? (DWORD)MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT)
            : (DWORD)languageId;
    // With a neutral id of 0 under a ru_RU locale the language asked for is 0x0419; under another
    // locale the 0 goes through unchanged. No argument list is passed, so inserts such as %1 must
    // be ignored and stay in the text as written. The buffer size counts characters, not bytes.
    DWORD count = FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)code, language,
                                 buffer, kBufferChars, nullptr);
    // The count only tells whether there is a text; its length is measured again below.
    if (count != 0) {
        // Guarantees that wcslen stops inside the buffer, even for a text that fills all 1024
        // characters.
        buffer[kBufferChars - 1] = L'\0';
        // Checked before the trimming, since the library's own text has no line break to remove.
        if ((DWORD)code == kWrongContainer.code) {
            return text_of(kWrongContainer, languageId);
        }
        // The platform's texts end in "\r\n", as system message texts do; the library's do not.
        size_t length = wcslen(buffer);
        // Cuts every trailing break character, not just one pair: "Text\r\n" goes from 6 to 4.
        // Testing length first keeps the index from wrapping below zero when the text is nothing
        // but breaks, which then gives an empty string.
        while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r')) {
            --length;
        }
        // The break characters are still in the buffer, so the length has to be passed; it is at
        // most 1023 and fits an int.
        return ATL::CStringW(buffer, (int)length);
    }
    // The first match wins, so a code should be listed once. As a DWORD, the int -2146865136 is
    // 0x80097010 and finds the first entry.
    for (const OwnText& own : kFallbackTexts) {
        if (own.code == (DWORD)code) {
            // Passing languageId rather than language gives the same answer for a neutral id,
            // because both are settled by the one locale reading kept in check_locale_is_russian.
            return text_of(own, languageId);
        }
    }
    return text_of(kInternalError, languageId);
}
