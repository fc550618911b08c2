// kshemail: WSQL_EMailRequest, the QX_EMail request. It runs like a meta request and mails the
// collected output as an attachment through the history client's Mail_Send, only to receivers
// that ORVANE_MAIL_ALLOW permits; an optional message goes in front of each query's data.
#ifndef ORVANE_REQUESTS_KSHEMAIL_H
#define ORVANE_REQUESTS_KSHEMAIL_H

#include "requests/kshmtrq.h"

class WSQL_EMailRequest : public WSQL_MetaRequest {
 public:
  WSQL_EMailRequest(WSQL_Hub* hub, WSQL_HttpServer* exchange, KSH_XML* document);

  // Reads server, sender, receiver, subject, message and attachmenttitle (the first non-empty
  // element of each name). 6 with a client error for the first of server, sender, receiver
  // that is missing ("Email server name/address missing.", "Email sender name missing.",
  // "Email receiver name missing."), or for a receiver that ORVANE_MAIL_ALLOW does not permit
  // (message naming the setting, the receiver as detail): nothing runs and nothing is sent.
  int parseXML() override;
  // Appends "<MESSAGE>text</MESSAGE>\n" (the text escaped) when there is a message. 0.
  int insertRequestData() override;
  // Mails the collected output. 0, or 6 with the client error "Unable to email data.".
  int processResults() override;

 private:
  // Texts of the request document (not owned); null when absent.
  const char* mailServer;
  const char* sender;
  const char* receiver;
  const char* subject;
  const char* message;
  const char* attachmentTitle;
};

#endif
