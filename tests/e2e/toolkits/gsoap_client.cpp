// A client of the gateway built on the gSOAP proxy that wsdl2h and soapcpp2 generate from the
// served WSDL (soapcpp2 -j: GatewayBindingProxy, ns1__* request classes). It posts to the
// address the WSDL names, as the generated proxy does by default.
//
// Driven by soap_toolkits_test.py: each line on stdin is one call, the method then
// key=value fields separated by tabs (a repeated key is a list; @persist and @handle are the
// method element's attributes); each call answers one JSON line on stdout:
//   {"ok":true,"content":["<TABLE ...>...</TABLE>", ...]}        the elements inside Success
//   {"ok":false,"fault":{"code":..,"string":..,"detail_xml":..}}  a SOAP fault
//   {"ok":false,"error":".."}                                     anything else
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "GatewayBinding.nsmap"
#include "soapGatewayBindingProxy.h"

namespace {

using Fields = std::multimap<std::string, std::string>;

std::string json(const char* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*p < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", *p);
          out += buf;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(sep, start);
    parts.push_back(line.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The value of a field given once, or null (the element is left out).
std::string* one(soap* ctx, const Fields& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end()) return nullptr;
  std::string* value = soap_new_std__string(ctx);
  *value = it->second;
  return value;
}

std::vector<std::string> all(const Fields& fields, const char* key) {
  std::vector<std::string> values;
  auto range = fields.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  return values;
}

std::string answer(GatewayBindingProxy& proxy, int rc, const _ns1__Success& success) {
  if (rc == SOAP_OK) {
    std::string out = "{\"ok\":true,\"content\":[";
    bool first = true;
    for (const char* element : success.__any) {
      if (!first) out += ",";
      out += json(element);
      first = false;
    }
    return out + "]}";
  }
  bool fault = rc == SOAP_FAULT || rc == SOAP_CLI_FAULT || rc == SOAP_SVR_FAULT;
  if (fault && proxy.soap->fault != nullptr && proxy.soap->fault->faultcode != nullptr) {
    // The detail's content as it was written (XML: text escaped, elements as they came).
    const char* detail = soap_fault_detail(proxy.soap);
    return std::string("{\"ok\":false,\"fault\":{\"code\":") + json(proxy.soap->fault->faultcode) +
           ",\"string\":" + json(soap_fault_string(proxy.soap)) + ",\"detail_xml\":" +
           json(detail) + "}}";
  }
  std::string message = "gSOAP error " + std::to_string(rc);
  if (const char* text = soap_fault_string(proxy.soap)) message += std::string(": ") + text;
  message += std::string(" (endpoint ") + proxy.soap->endpoint + ")";
  return "{\"ok\":false,\"error\":" + json(message.c_str()) + "}";
}

std::string call(GatewayBindingProxy& proxy, const std::string& method, const Fields& fields) {
  soap* ctx = proxy.soap;
  _ns1__Success success;
  int rc;
  if (method == "QX_Get") {
    ns1__QX_USCOREGetRequest* req = soap_new_ns1__QX_USCOREGetRequest(ctx);
    req->table = one(ctx, fields, "table");
    req->target = one(ctx, fields, "target");
    req->filter = all(fields, "filter");
    req->PersistRequest = one(ctx, fields, "PersistRequest");
    req->handle = one(ctx, fields, "handle");
    req->persist = one(ctx, fields, "@persist");
    req->handle_ = one(ctx, fields, "@handle");
    rc = proxy.QX_USCOREGet(req, success);
  } else if (method == "QX_SQL") {
    ns1__QX_USCORESQLRequest* req = soap_new_ns1__QX_USCORESQLRequest(ctx);
    if (std::string* sql = one(ctx, fields, "sql")) req->sql = *sql;
    req->table = one(ctx, fields, "table");
    rc = proxy.QX_USCORESQL(req, success);
  } else if (method == "QX_Alert") {
    ns1__QX_USCOREAlertRequest* req = soap_new_ns1__QX_USCOREAlertRequest(ctx);
    if (std::string* name = one(ctx, fields, "name")) req->name = *name;
    if (std::string* source = one(ctx, fields, "source")) req->source = *source;
    req->item = one(ctx, fields, "item");
    if (std::string* data = one(ctx, fields, "data")) {
      // xsd:anyType: its text goes out as literal XML, so it is escaped here.
      req->data = soap_new_xsd__anyType(ctx);
      std::string escaped;
      for (char c : *data) {
        if (c == '<') escaped += "&lt;";
        else if (c == '&') escaped += "&amp;";
        else if (c == '>') escaped += "&gt;";
        else escaped += c;
      }
      req->data->__item = soap_strdup(ctx, escaped.c_str());
    }
    rc = proxy.QX_USCOREAlert(req, success);
  } else if (method == "QX_Reset") {
    ns1__StatusChangeRequest* req = soap_new_ns1__StatusChangeRequest(ctx);
    if (std::string* name = one(ctx, fields, "name")) req->name = *name;
    req->source = one(ctx, fields, "source");
    req->item = one(ctx, fields, "item");
    rc = proxy.QX_USCOREReset(req, success);
  } else {
    return "{\"ok\":false,\"error\":" + json(("unknown method " + method).c_str()) + "}";
  }
  return answer(proxy, rc, success);
}

}  // namespace

int main() {
  GatewayBindingProxy proxy(SOAP_C_UTFSTRING);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::vector<std::string> parts = split(line, '\t');
    Fields fields;
    for (size_t i = 1; i < parts.size(); ++i) {
      size_t eq = parts[i].find('=');
      if (eq != std::string::npos) fields.emplace(parts[i].substr(0, eq), parts[i].substr(eq + 1));
    }
    std::cout << call(proxy, parts[0], fields) << std::endl;
    proxy.destroy();  // the answers of this call are no longer needed
  }
  return 0;
}
