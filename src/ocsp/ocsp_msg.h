// OCSP messages of RFC 6960 with the system's own ReqCert choice: certificate identifiers and
// status, the request and the response. Value classes; failures raise ATL::CAtlException and
// nothing traces.
#pragma once

#include "ocsp/msg/basic_response.h"
#include "ocsp/msg/cert_id.h"
#include "ocsp/msg/cert_status.h"
#include "ocsp/msg/inner_element.h"
#include "ocsp/msg/req_cert.h"
#include "ocsp/msg/request.h"
#include "ocsp/msg/responder_id.h"
#include "ocsp/msg/response.h"
#include "ocsp/private.h"
