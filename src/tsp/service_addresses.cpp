/*
 * Splits an address list and tries the request at one address after another. Each attempt sets the
 * address, sends, and checks the answer for a token before the caller's stamp is assigned, so a
 * failed attempt leaves the stamp alone. A failure is traced and dropped while addresses remain.
 */
#include "tsp/service_addresses.h"

#include <iterator>

#include "asn1/asn1_convert.h"
#include "common/trace_line.h"
#include "provider/pkirequest.h"
#include "trovane_common.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

namespace {

// The token held by an answer; an answer without one (a rejection) raises 0x8007139F.
void RequireToken(const CStamp& stamp) {
    // With a null buffer only the size is asked for; the size is ignored, since Export itself
    // raises when there is no token.
    unsigned long size = 0;
    stamp.Export(nullptr, &size);
}

// Called inside catch handlers, where an exception of its own would replace the one being handled
// and end the loop, so a failed conversion gives empty text.
std::string Narrow(const std::wstring& text) {
    try {
        return PKIAddressForTrace(Trovane::ASN1::tostring(text.c_str()));
    } catch (...) {
        return std::string();
    }
}

}  // namespace

std::list<std::wstring> SplitServiceAddresses(const wchar_t* addresses) {
    std::list<std::wstring> out;
    if (addresses == nullptr) {
        return out;
    }
    static const std::wstring kSeparator = L"::::";
    std::wstring rest = addresses;
    for (;;) {
        size_t at = rest.find(kSeparator);
        std::wstring piece = rest.substr(0, at);
        // Only the neighbour is compared: "a::::a::::::::b" gives a, b, but "a::::b::::a" keeps
        // all three.
        if (!piece.empty() && (out.empty() || out.back() != piece)) {
            out.push_back(piece);
        }
        if (at == std::wstring::npos) {
            break;
        }
        rest.erase(0, at + kSeparator.size());
    }
    return out;
}

void SendTspRequestAllUrls(CRequest request, const wchar_t* addresses, CStamp& stamp) {
    std::list<std::wstring> pieces = SplitServiceAddresses(addresses);
    // Also reached for a list of nothing but separators; a failure here goes to the caller
    // untraced.
    if (pieces.empty()) {
        CStamp answer = request.Send(false);
        RequireToken(answer);
        stamp = answer;
        return;
    }
    for (auto it = pieces.begin(); it != pieces.end(); ++it) {
        const bool last = std::next(it) == pieces.end();
        try {
            request.put_TSAAddress(it->c_str());
            CStamp answer = request.Send(false);
            RequireToken(answer);
            stamp = answer;
            return;
        } catch (const ATL::CAtlException& e) {
            TRV_TRACE_TO(ades_db_ctx, "Failed to send TSP request %s, m_hr=0x%08x\n",
                         Narrow(*it).c_str(), (unsigned)e.m_hr);
            if (last) {
                throw;
            }
        } catch (...) {
            TRV_TRACE_TO(ades_db_ctx, "Failed to send TSP request %s\n", Narrow(*it).c_str());
            if (last) {
                throw;
            }
        }
    }
}

}  // namespace Client
}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
