// kshjsonapi: the OpenAPI 3.1 description of the JSON face: every path, parameter, answer
// and error, kept beside the code that answers them. The end-to-end test checks the
// document's form and validates the gateway's answers against its schemas.
#include "gateway/kshjsonapi.h"

namespace {

// The raw string ends only at a closing parenthesis followed by json and a quote, so JSON quotes
// need no C++ escape, and a backslash (as in the WWW-Authenticate description) reaches the client
// as JSON's own escape. Each $ref must match a key under components: renaming one means changing
// its references too. Column's type enum holds the five names WSQL_JsonColumnType may return, so a
// new kind must be added in both places. Done leaves message out of required because activate and
// deactivate answer without it. Status is joined through allOf and must stay open to other
// members: additionalProperties false there would reject rows that add name or system.
const char kDescription[] = R"json({
  "openapi": "3.1.0",
  "jsonSchemaDialect": "https://json-schema.org/draft/2020-12/schema",
  "info": {
    "title": "Orvane JSON API",
    "version": "1",
    "summary": "The hub's tables, situations and events as typed JSON, on the same engine as the SOAP face.",
    "description": "Every request runs through the gateway's request engine with the SOAP face's checks, access lists, limits, audit trail and metrics. Credentials are HTTP Basic with the hub's users, needed when the hub validates logons. Errors are problem documents (RFC 9457). Large answers stream in chunks; an error after the first chunk closes the rows and follows them as the member error."
  },
  "servers": [{"url": "/"}],
  "security": [{}, {"basic": []}],
  "tags": [
    {"name": "hubs", "description": "The hubs the gateway serves."},
    {"name": "rows", "description": "Rows of the hub's tables with typed values (the SOAP method QX_Get)."},
    {"name": "situations", "description": "Situations, their events and status: the listing command's lists, the status methods, the live stream and the open situations as metrics."},
    {"name": "description", "description": "This description."}
  ],
  "paths": {
    "/api/v1": {
      "get": {
        "tags": ["hubs"],
        "operationId": "listHubs",
        "summary": "The hubs of the gateway and the base of each one's JSON face (also /api/v1/).",
        "security": [{}],
        "responses": {
          "200": {"description": "The hubs.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Hubs"}}}},
          "405": {"$ref": "#/components/responses/Problem"},
          "default": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/api/v1/openapi.json": {
      "get": {
        "tags": ["description"],
        "operationId": "describe",
        "summary": "This description (also under each hub: /{hub}/api/v1/openapi.json).",
        "security": [{}],
        "responses": {
          "200": {"description": "The OpenAPI document.", "content": {"application/json": {"schema": {"type": "object"}}}},
          "405": {"$ref": "#/components/responses/Problem"},
          "default": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/{hub}/api/v1/tables/{table}": {
      "parameters": [
        {"$ref": "#/components/parameters/hub"},
        {"name": "table", "in": "path", "required": true, "description": "A table of the catalog, APPL.TABLE (or a view APPL.Vname).", "schema": {"type": "string"}}
      ],
      "get": {
        "tags": ["rows"],
        "operationId": "readTable",
        "summary": "Rows of a table, as the SOAP method QX_Get reads them, with typed values.",
        "parameters": [
          {"$ref": "#/components/parameters/columns"},
          {"$ref": "#/components/parameters/filter"},
          {"$ref": "#/components/parameters/target"},
          {"$ref": "#/components/parameters/history"},
          {"$ref": "#/components/parameters/limit"},
          {"$ref": "#/components/parameters/after"},
          {"$ref": "#/components/parameters/raw"}
        ],
        "responses": {
          "200": {"$ref": "#/components/responses/Rows"},
          "400": {"$ref": "#/components/responses/Problem"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Problem"},
          "404": {"$ref": "#/components/responses/Problem"},
          "405": {"$ref": "#/components/responses/Problem"},
          "500": {"$ref": "#/components/responses/Problem"},
          "503": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/{hub}/api/v1/objects/{object}": {
      "parameters": [
        {"$ref": "#/components/parameters/hub"},
        {"name": "object", "in": "path", "required": true, "description": "An object (attribute group) name of the catalog.", "schema": {"type": "string"}}
      ],
      "get": {
        "tags": ["rows"],
        "operationId": "readObject",
        "summary": "Rows of the table an object names.",
        "parameters": [
          {"$ref": "#/components/parameters/columns"},
          {"$ref": "#/components/parameters/filter"},
          {"$ref": "#/components/parameters/target"},
          {"$ref": "#/components/parameters/history"},
          {"$ref": "#/components/parameters/limit"},
          {"$ref": "#/components/parameters/after"},
          {"$ref": "#/components/parameters/raw"}
        ],
        "responses": {
          "200": {"$ref": "#/components/responses/Rows"},
          "400": {"$ref": "#/components/responses/Problem"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Problem"},
          "404": {"$ref": "#/components/responses/Problem"},
          "405": {"$ref": "#/components/responses/Problem"},
          "500": {"$ref": "#/components/responses/Problem"},
          "503": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/{hub}/api/v1/situations": {
      "parameters": [{"$ref": "#/components/parameters/hub"}],
      "get": {
        "tags": ["situations"],
        "operationId": "listSituations",
        "summary": "What the listing command lists: every situation, those of one agent type, or those distributed to one managed system, with their current status.",
        "parameters": [
          {"name": "type", "in": "query", "description": "An agent type name the listing command knows (its -t).", "schema": {"type": "string"}},
          {"name": "system", "in": "query", "description": "A managed system (the listing command's -m): its distributed situations with their status on its monitoring server.", "schema": {"type": "string"}}
        ],
        "responses": {
          "200": {"description": "The situations.", "content": {"application/json": {"schema": {"anyOf": [{"$ref": "#/components/schemas/Situations"}, {"$ref": "#/components/schemas/SystemSituations"}]}}}},
          "400": {"$ref": "#/components/responses/Problem"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Problem"},
          "404": {"$ref": "#/components/responses/Problem"},
          "500": {"$ref": "#/components/responses/Problem"},
          "503": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/{hub}/api/v1/events": {
      "parameters": [{"$ref": "#/components/parameters/hub"}],
      "get": {
        "tags": ["situations"],
        "operationId": "listEvents",
        "summary": "The situation events that are not closed, each with the managed objects through which it reaches its system (the SOAP events action).",
        "responses": {
          "200": {"description": "The events.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Events"}}}},
          "400": {"$ref": "#/components/responses/Problem"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Problem"},
          "500": {"$ref": "#/components/responses/Problem"},
          "503": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/{hub}/api/v1/situations/{name}/{method}": {
      "parameters": [
        {"$ref": "#/components/parameters/hub"},
        {"name": "name", "in": "path", "required": true, "description": "The situation.", "schema": {"type": "string"}},
        {"name": "method", "in": "path", "required": true, "description": "The SOAP method it runs: QX_Alert, QX_Acknowledge, QX_Reset, QX_Resurface, QX_Activate, QX_Deactivate.", "schema": {"enum": ["alert", "acknowledge", "reset", "resurface", "activate", "deactivate"]}}
      ],
      "post": {
        "tags": ["situations"],
        "operationId": "changeSituation",
        "summary": "Raises, acknowledges, resets or resurfaces an event, or starts or stops a situation on a system: the SOAP method's defaults, checks (the Update level) and status rows.",
        "requestBody": {
          "required": false,
          "content": {"application/json": {"schema": {"$ref": "#/components/schemas/SituationChange"}}}
        },
        "responses": {
          "200": {"description": "Done.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Done"}}}},
          "400": {"$ref": "#/components/responses/Problem"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Problem"},
          "404": {"$ref": "#/components/responses/Problem"},
          "405": {"$ref": "#/components/responses/Problem"},
          "415": {"$ref": "#/components/responses/Problem"},
          "500": {"$ref": "#/components/responses/Problem"},
          "503": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/{hub}/api/v1/stream": {
      "parameters": [{"$ref": "#/components/parameters/hub"}],
      "get": {
        "tags": ["situations"],
        "operationId": "streamStatus",
        "summary": "Server-Sent Events: one event (event: status) per status change of the hub, whichever gateway or program wrote it; its id is the change's number in the hub's status history, so a client that reconnects with Last-Event-ID gets every change after it once. A comment line comes every 15 seconds without an event.",
        "parameters": [
          {"name": "situation", "in": "query", "description": "Only the changes of this situation.", "schema": {"type": "string"}},
          {"name": "system", "in": "query", "description": "Only the changes on this managed system.", "schema": {"type": "string"}},
          {"name": "lastEventId", "in": "query", "description": "Resume after this event (the Last-Event-ID header wins).", "schema": {"type": "string", "pattern": "^[0-9]{1,18}$"}},
          {"name": "Last-Event-ID", "in": "header", "description": "Resume after this event.", "schema": {"type": "string", "pattern": "^[0-9]{1,18}$"}}
        ],
        "responses": {
          "200": {
            "description": "The events; each data line is a StatusChange.",
            "content": {"text/event-stream": {"schema": {"type": "string", "description": "Events of the type status; the data line of each is a StatusChange.", "contentSchema": {"$ref": "#/components/schemas/StatusChange"}}}}
          },
          "400": {"$ref": "#/components/responses/Problem"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Problem"},
          "500": {"$ref": "#/components/responses/Problem"},
          "503": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/{hub}/api/v1/metrics": {
      "parameters": [{"$ref": "#/components/parameters/hub"}],
      "get": {
        "tags": ["situations"],
        "operationId": "openSituations",
        "summary": "The open situations (status Open or Reopened) in the Prometheus text format: orvane_situation_open{situation,system,severity} 1.",
        "responses": {
          "200": {"description": "The metrics.", "content": {"text/plain": {"schema": {"type": "string"}}}},
          "400": {"$ref": "#/components/responses/Problem"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Problem"},
          "500": {"$ref": "#/components/responses/Problem"},
          "503": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/{hub}/api/v1/openapi.json": {
      "parameters": [{"$ref": "#/components/parameters/hub"}],
      "get": {
        "tags": ["description"],
        "operationId": "describeHub",
        "summary": "This description.",
        "security": [{}],
        "responses": {
          "200": {"description": "The OpenAPI document.", "content": {"application/json": {"schema": {"type": "object"}}}},
          "405": {"$ref": "#/components/responses/Problem"},
          "default": {"$ref": "#/components/responses/Problem"}
        }
      }
    }
  },
  "components": {
    "securitySchemes": {
      "basic": {"type": "http", "scheme": "basic", "description": "A user of the hub (at most 16 characters each for user id and password)."}
    },
    "parameters": {
      "hub": {"name": "hub", "in": "path", "required": true, "description": "The hub's service name (the hub list's Service_Name).", "schema": {"type": "string"}},
      "columns": {"name": "columns", "in": "query", "description": "Column names, comma-separated (repeatable); without it every column shown.", "schema": {"type": "string"}, "style": "form", "explode": true},
      "filter": {"name": "filter", "in": "query", "description": "COLUMN,OPERATOR,VALUE with an operator of the SOAP filters (EQ, NE, GT, GE, LT, LE, LIKE); repeatable, at most 20. The value is everything after the second comma.", "schema": {"type": "array", "items": {"type": "string", "pattern": "^[^,]+,[^,]+,"}}, "style": "form", "explode": true},
      "target": {"name": "target", "in": "query", "description": "A managed system, node list or monitoring server (*ALL: every managed system, the default).", "schema": {"type": "string"}},
      "history": {"name": "history", "in": "query", "description": "yes: the table's history rows, each with its WRITETIME.", "schema": {"enum": ["yes", "no", "true", "false", "1", "0"]}},
      "limit": {"name": "limit", "in": "query", "description": "Rows of one page (1000 when not given).", "schema": {"type": "integer", "minimum": 1, "maximum": 100000}},
      "after": {"name": "after", "in": "query", "description": "The cursor of the page: the next of the page before.", "schema": {"type": "string", "pattern": "^[0-9]{1,12}$"}},
      "raw": {"name": "raw", "in": "query", "description": "yes: an enumerated value is {name, value} with its stored value beside its name.", "schema": {"enum": ["yes", "no", "true", "false", "1", "0"]}}
    },
    "responses": {
      "Rows": {
        "description": "One page of rows.",
        "headers": {"X-Request-Id": {"$ref": "#/components/headers/RequestId"}},
        "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Rows"}}}
      },
      "Problem": {
        "description": "The request failed: the engine's message.",
        "headers": {"X-Request-Id": {"$ref": "#/components/headers/RequestId"}},
        "content": {"application/problem+json": {"schema": {"$ref": "#/components/schemas/Problem"}}}
      },
      "Unauthorized": {
        "description": "Credentials are missing, malformed or refused by the hub.",
        "headers": {
          "WWW-Authenticate": {"description": "Basic realm=\"HUB\", charset=\"UTF-8\"", "schema": {"type": "string"}},
          "X-Request-Id": {"$ref": "#/components/headers/RequestId"}
        },
        "content": {"application/problem+json": {"schema": {"$ref": "#/components/schemas/Problem"}}}
      }
    },
    "headers": {
      "RequestId": {"description": "The request's id, also in the trace and the audit trail.", "schema": {"type": "string"}}
    },
    "schemas": {
      "Problem": {
        "type": "object",
        "required": ["type", "title", "status", "detail"],
        "properties": {
          "type": {"const": "about:blank"},
          "title": {"type": "string"},
          "status": {"type": "integer", "minimum": 400, "maximum": 599},
          "detail": {"type": "string", "description": "The engine's message (the SOAP fault's faultstring)."},
          "cause": {"type": "string", "description": "A client error's detail: what was wrong (the SOAP fault's detail)."},
          "requestId": {"type": "string"}
        }
      },
      "Hubs": {
        "type": "object",
        "required": ["hubs"],
        "properties": {
          "hubs": {
            "type": "array",
            "items": {
              "type": "object",
              "required": ["alias", "tav", "service", "href"],
              "properties": {
                "alias": {"type": "string"}, "tav": {"type": "string"},
                "service": {"type": "string"}, "href": {"type": "string"}
              }
            }
          }
        }
      },
      "Column": {
        "type": "object",
        "required": ["name", "attribute", "type", "scale"],
        "properties": {
          "name": {"type": "string"},
          "attribute": {"type": ["string", "null"]},
          "type": {"enum": ["integer", "number", "enumeration", "timestamp", "text"]},
          "scale": {"type": "integer"},
          "enumeration": {
            "type": "array",
            "items": {"type": "object", "required": ["name", "value"], "properties": {"name": {"type": "string"}, "value": {"type": "string"}}}
          }
        }
      },
      "Value": {
        "description": "integer and number: a JSON number (scale applied); enumeration: its name, or with raw=yes {name, value}; timestamp: RFC 3339; text: a string; NULL: null.",
        "oneOf": [
          {"type": "null"}, {"type": "number"}, {"type": "string"},
          {"type": "object", "required": ["name", "value"], "properties": {"name": {"type": "string"}, "value": {"type": ["string", "number"]}}}
        ]
      },
      "Rows": {
        "type": "object",
        "required": ["hub", "table", "object", "columns", "rows", "next"],
        "properties": {
          "hub": {"type": "string"},
          "table": {"type": "string"},
          "object": {"type": "string"},
          "columns": {"type": "array", "items": {"$ref": "#/components/schemas/Column"}},
          "rows": {"type": "array", "items": {"type": "object", "additionalProperties": {"$ref": "#/components/schemas/Value"}}},
          "next": {"type": ["string", "null"], "description": "The cursor of the next page (after=), null on the last."},
          "error": {"$ref": "#/components/schemas/Problem", "description": "Only in a streamed answer that failed after its first chunk."}
        }
      },
      "Status": {
        "type": "object",
        "required": ["status", "statusCode"],
        "properties": {
          "status": {"type": ["string", "null"], "description": "The status's name (Open, Closed, Acknowledged, Reopened, Stopped, Problem)."},
          "statusCode": {"type": ["string", "null"], "description": "The hub's status letter."}
        }
      },
      "Situations": {
        "type": "object",
        "required": ["hub", "type", "situations"],
        "properties": {
          "hub": {"type": "string"},
          "type": {"type": ["string", "null"]},
          "situations": {
            "type": "array",
            "items": {
              "type": "object",
              "required": ["name", "type", "affinities", "systems"],
              "properties": {
                "name": {"type": "string"}, "type": {"type": "string"}, "affinities": {"type": "string"},
                "systems": {
                  "type": "array",
                  "items": {
                    "allOf": [{"$ref": "#/components/schemas/Status"}],
                    "type": "object",
                    "required": ["system", "item", "time"],
                    "properties": {"system": {"type": "string"}, "item": {"type": "string"}, "time": {"type": ["string", "null"]}}
                  }
                }
              }
            }
          }
        }
      },
      "SystemSituations": {
        "type": "object",
        "required": ["hub", "system", "server", "type", "situations"],
        "properties": {
          "hub": {"type": "string"}, "system": {"type": "string"}, "server": {"type": "string"}, "type": {"type": "string"},
          "situations": {
            "type": "array",
            "items": {"allOf": [{"$ref": "#/components/schemas/Status"}], "type": "object", "required": ["name"], "properties": {"name": {"type": "string"}}}
          }
        }
      },
      "Events": {
        "type": "object",
        "required": ["hub", "events"],
        "properties": {
          "hub": {"type": "string"},
          "events": {
            "type": "array",
            "items": {
              "allOf": [{"$ref": "#/components/schemas/Status"}],
              "type": "object",
              "required": ["situation", "origin", "node", "item", "localTime", "globalTime", "managedObjects"],
              "properties": {
                "situation": {"type": "string"}, "origin": {"type": "string"}, "node": {"type": "string"}, "item": {"type": "string"},
                "localTime": {"type": ["string", "null"]}, "globalTime": {"type": ["string", "null"]},
                "managedObjects": {
                  "type": "array",
                  "items": {"type": "object", "required": ["name", "state"], "properties": {"name": {"type": "string"}, "state": {"type": "string"}}}
                }
              }
            }
          }
        }
      },
      "SituationChange": {
        "type": "object",
        "additionalProperties": false,
        "properties": {
          "source": {"type": "string", "description": "The managed system (required by alert; the system to start or stop on for activate and deactivate)."},
          "item": {"type": "string", "description": "The event's item (its atomize value)."},
          "data": {"description": "The event's data: a text, or an object of object.attribute texts.", "oneOf": [{"type": "string"}, {"type": "object", "additionalProperties": {"type": ["string", "number", "boolean", "null"]}}]},
          "expire": {"type": ["string", "number"], "description": "Minutes an acknowledgement holds."},
          "type": {"type": "string", "description": "alert: sampled, pure or meta; activate and deactivate: situation or policy."}
        }
      },
      "StatusChange": {
        "type": "object",
        "required": ["id", "situation", "system", "item", "status", "statusCode", "time", "user"],
        "properties": {
          "id": {"type": "integer", "description": "The change's number in the hub's status history (the event's id)."},
          "situation": {"type": "string"}, "system": {"type": "string"}, "item": {"type": "string"},
          "status": {"type": "string"}, "statusCode": {"type": "string"},
          "time": {"type": ["string", "null"], "description": "The change's local time, RFC 3339."},
          "user": {"type": ["string", "null"], "description": "Who changed it, as the status text records it."}
        }
      },
      "Done": {
        "type": "object",
        "required": ["situation", "method", "table", "done"],
        "properties": {"situation": {"type": "string"}, "method": {"type": "string"}, "table": {"type": "string"}, "message": {"type": "string", "description": "What was done, as the SOAP answer's MESSAGE says it (the four status methods)."}, "done": {"const": true}}
      }
    }
  }
}
)json";

}  // namespace

// Turns the constant text into one std::string on the first call and hands out the same object on
// each later one, so a request costs neither a new copy nor a parse. It takes no hub: one text
// describes the root and every hub, which is why the paths carry {hub} as a template and the
// server is just "/". The JSON is not checked here, so a missing comma would compile and go out as
// it stands. The caller gets a const reference it does not own.
const std::string& WSQL_JsonApiDescription() {
  // Being a local static, it is built when control first gets here, and the language makes other
  // threads arriving at that moment wait until it is complete, so no lock is needed. If the
  // allocation throws, the string counts as not built and the next call tries again. The length is
  // taken up to the first NUL character, so the text must not contain one: whatever followed it
  // would be cut off.
  static const std::string description = kDescription;
  // Returning a reference is valid only because the string has static storage and outlives the
  // call; without static above, the caller would hold a dangling reference. Since it is const and
  // not changed after it is built, several threads may read it at once.
  return description;
}
