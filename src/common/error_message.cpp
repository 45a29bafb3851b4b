// Error texts for host applications: the platform's text where it has one, the library's own text
// for the few codes hosts meet that the platform does not describe well or at all.
#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

#include "common/win32_shims.h"
#include "trovane_common.h"

namespace {

struct OwnText {
    DWORD code;
    const wchar_t* english;
    const wchar_t* russian;
};

const OwnText kWrongContainer = {
    (DWORD)SCARD_E_CARD_UNSUPPORTED,
    L"Wrong name format or an attempt is made to open container of another CSP.",
    L"Неверный формат имени или попытка открыть контейнер другого криптопровайдера."};

// Given only when the platform has no text for the code.
const OwnText kFallbackTexts[] = {
    {0x80880230, L"The Store object does not represent an opened certificate store.",
     L"Объект Store не был инициализирован."},
    {0xC00D1328, L"The URL contains an invalid scheme.", L"URL-адрес содержит некорректную схему."},
    {0xC2130109, L"The CAdES-C time-stamp is earlier than the signature time-stamp.",
     L"Штамп времени CAdES-C раньше штампа времени на подпись."},
    {0xC213010E, L"The archive time-stamp is earlier than the time-stamp before it.",
     L"Архивный штамп времени раньше предшествующего ему штампа времени."},
    {0xC213010F, L"An archive-timestamp-v3 attribute does not hold exactly one value.",
     L"Атрибут archive-timestamp-v3 содержит не ровно одно значение."},
};

const OwnText kInternalError = {0, L"Internal error.", L"Внутренняя ошибка."};

// A neutral language id follows the process's LC_MESSAGES, read once: later locale changes of
// the process do not change the answer.
bool check_locale_is_russian(unsigned int languageId) {
    unsigned int primary = languageId & 0x3FF;
    if (primary == 0x19) {
        return true;
    }
    if (primary != 0) {
        return false;
    }
    static const std::string locale = [] {
        const char* current = setlocale(LC_MESSAGES, nullptr);
        return std::string(current != nullptr ? current : "");
    }();
    static const bool russian = locale.compare(0, 5, "ru_RU") == 0;
    return russian;
}

const wchar_t* text_of(const OwnText& own, unsigned int languageId) {
    return check_locale_is_russian(languageId) ? own.russian : own.english;
}

}  // namespace

ATL::CStringT<wchar_t, ATL::StrTraitATL<wchar_t, ATL::ChTraitsCRT<wchar_t> > > GetErrorMessage(
    int code, unsigned int languageId) {
    const DWORD kBufferChars = 1024;
    wchar_t buffer[kBufferChars] = {};
    DWORD count = FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)code, languageId,
                                 buffer, kBufferChars, nullptr);
    if (count != 0) {
        buffer[kBufferChars - 1] = L'\0';
        if ((DWORD)code == kWrongContainer.code) {
            return text_of(kWrongContainer, languageId);
        }
        return ATL::CStringW(buffer, (int)wcslen(buffer));
    }
    for (const OwnText& own : kFallbackTexts) {
        if (own.code == (DWORD)code) {
            return text_of(own, languageId);
        }
    }
    return text_of(kInternalError, languageId);
}
