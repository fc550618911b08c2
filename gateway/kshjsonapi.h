// kshjsonapi: the OpenAPI 3.1 description of the JSON face, served at /api/v1/openapi.json
// (at the listener's root and under each hub's service).
#ifndef ORVANE_GATEWAY_KSHJSONAPI_H
#define ORVANE_GATEWAY_KSHJSONAPI_H

#include <string>

// The description as a JSON text. Safe from any thread.
const std::string& WSQL_JsonApiDescription();

#endif
