// kshrender: GET answers rendered on the server. When a GET query action names a style sheet
// (xsl=rows.xsl) and the client's Accept puts text/html ahead of XML, the answer is held whole,
// transformed with the sheet in the sandbox of the request files (WSQL_XSLT) and sent as HTML;
// any other client, an answer past KSH_RENDER_MAX_MB and a transform that fails get the XML
// with its style-sheet line, as before.
#ifndef ORVANE_GATEWAY_KSHRENDER_H
#define ORVANE_GATEWAY_KSHRENDER_H

#include <stdint.h>

#include <string>

class WSQL_HttpServer;

// True when the Accept header `accept` lists text/html (q above 0) ahead of XML: with a
// higher q than application/xml, text/xml and the wildcards that cover them, or with the same
// q and earlier in the list. Null or empty: false.
bool WSQL_AcceptPrefersHtml(const char* accept);

// True when `href` can be rendered on the server: a relative name inside the file directory
// (letters, digits, '.', '-', '_' and '/', no ".." step, ending in ".xsl").
bool WSQL_RenderableSheet(const char* href);

// Bytes of a GET answer past which it is sent as XML instead of rendered (KSH_RENDER_MAX_MB,
// default 8; 0 renders nothing).
uint64_t WSQL_RenderMaxBytes();

// The rendering of one GET answer: begin() before the engine writes the answer decides and
// holds it; finish() after it sends the HTML, or the XML as it was written when the answer
// outgrew the hold or the transform failed. Without a hold both do nothing.
class WSQL_AnswerRenderer {
 public:
  // `sheet` is the value of the query item xsl (may be null); copied.
  WSQL_AnswerRenderer(WSQL_HttpServer* server, const char* sheet);
  ~WSQL_AnswerRenderer();  // releases an answer still held
  WSQL_AnswerRenderer(const WSQL_AnswerRenderer&) = delete;
  WSQL_AnswerRenderer& operator=(const WSQL_AnswerRenderer&) = delete;

  void begin();
  // 0, or the transport's status of what was sent.
  int finish();

 private:
  WSQL_HttpServer* server_;
  std::string sheet_;
  bool holding_ = false;
};

#endif
