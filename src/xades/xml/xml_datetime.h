// The xsd:dateTime text of the XAdES properties. Written always as UTC with three fraction digits
// ("2024-03-05T07:08:09.045Z"); read in the common xsd:dateTime forms (date separators "-" or "/",
// an optional fraction, "Z", "z", an offset +hh:mm / -hh:mm, or no zone for UTC) and brought to
// UTC without regard to the host's time zone.
#pragma once

#include "atl/atlstr.h"
#include "util/datetime.h"
#include "xades/private.h"

// Appends the text of time to text. False (text unchanged) when it cannot be formatted.
bool GetUTCTime(const Trovane::CDateTime& time, ATL::CStringA& text);

// The instant of the text. Raises ATL::CAtlException E_INVALIDARG for text that is not of the
// accepted forms or names no real instant (month 13, 30 February, 25:00, ...).
Trovane::CDateTime GetUTCTimeFromStr(const char* text);

// The same without raising: false for text that GetUTCTimeFromStr refuses (value unchanged).
bool TryGetUTCTimeFromStr(const char* text, Trovane::CDateTime& value);
