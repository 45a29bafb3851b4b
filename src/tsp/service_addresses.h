// A time-stamp request sent to a list of services in turn: the "::::"-separated address list of
// the caller's service parameters, and the first token any of them gives.
#pragma once

#include <list>
#include <string>

#include "tsp/client.h"
#include "tsp/private.h"

namespace Trovane {
namespace PKI {
namespace TSP {
namespace Client {

// The addresses of a "::::"-separated list, left to right; empty pieces are dropped, and so is a
// piece equal to the one before it (the same service is never asked twice in a row).
std::list<std::wstring> SplitServiceAddresses(const wchar_t* addresses);

// Sends request to each address in turn until one answers with a token; a failed exchange and
// an answer without a token (a rejection) both move on to the next address. The last address's
// failure is raised (0x8007139F for a rejection). With no address in the list, one attempt at the
// request's own (policy) address. Traces into "ades", as the CAdES and XAdES functions that call
// it do.
void SendTspRequestAllUrls(CRequest request, const wchar_t* addresses, CStamp& stamp);

}  // namespace Client
}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane
