// kshjsonstream: the JSON face's live status stream, GET /<hub>/api/v1/stream, as Server-Sent
// Events. The status changes are the rows of the hub's status history (Z9SRV.TSITSTSH, which
// every status method of every gateway and program writes), numbered in the order the hub
// keeps them; an event's id is its row's number, so a client that reconnects with
// Last-Event-ID resumes after the last event it saw, at this gateway or another one on the
// same hub. One feed per hub polls the history (KSH_STREAM_POLL_MS) for all of the hub's
// subscribers and keeps the latest changes; each subscriber holds one worker thread of the
// listener while it is connected, so at most KSH_MAX_STREAMS run at once. Settings read here:
// KSH_STREAM_POLL_MS, KSH_MAX_STREAMS.
#ifndef ORVANE_GATEWAY_KSHJSONSTREAM_H
#define ORVANE_GATEWAY_KSHJSONSTREAM_H

class WSQL_HttpServer;
class WSQL_Hub;
class WSQL_JsonRequest;

// Serves one subscriber until its client leaves or the streams are stopped: checks its items
// (situation=, system=, lastEventId=; the Last-Event-ID header wins over lastEventId=) and
// its logon and access with a first read of the history as the subscriber, then writes every
// change after its start (the end of the history, or the id it resumes after) that matches
// its filters, and a comment every 15 seconds without one. A refused subscriber gets the
// problem document. Returns 0, or the status of the refused read. Runs on the exchange's
// thread.
int WSQL_JsonStream(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_JsonRequest* request);

// Ends every stream (their subscribers' calls return within a poll interval) and refuses new
// ones, until WSQL_JsonStartStreams. Called by the stop path before the services are deleted,
// which waits for their running requests. Safe from any thread.
void WSQL_JsonStopStreams();
void WSQL_JsonStartStreams();

#endif
