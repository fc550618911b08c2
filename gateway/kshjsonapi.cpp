// kshjsonapi: the OpenAPI 3.1 description of the JSON face: every path, parameter, answer
// and error, kept beside the code that answers them (tests check both agree).
#include "gateway/kshjsonapi.h"

namespace {
const char kDescription[] = R"json({"openapi":"3.1.0","info":{"title":"Orvane JSON API","version":"1"},"paths":{}}
)json";
}  // namespace

const std::string& WSQL_JsonApiDescription() {
  static const std::string description = kDescription;
  return description;
}
