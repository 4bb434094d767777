// The fake adapter's script: how it answers each method and what else it does.
//
// Started as `fake_adapter <script.json>`. The script is one JSON object:
//
//   {
//     "log": "/tmp/x/received.log",   // every line read from stdin: "<microseconds>\t<line>\n"
//     "sent_log": "/tmp/x/sent.log",  // every write to stdout as it begins, one record each:
//                                      // "<microseconds>\t<bytes without their last LF>\n",
//                                      // in the file before the fake replies, waits or ends
//     "on_start": [<action>...],       // run before reading stdin
//     "on_eof": [<action>...],         // run when stdin ends (then the fake exits 0)
//     "methods": {                     // by method name: one answer, or a list used call by
//       "initialize": <answer>,        // call (the last one repeats)
//       "list_models": [<answer>, <answer>]
//     },
//     "default": <answer>,             // unscripted methods (default {"result": null})
//     "no_models": true                // lists no models, as an adapter whose provider picks
//                                      // its default: "models.list" is left out of the
//                                      // handshake's capabilities, and the results of
//                                      // create_session, resume_session and list_models carry
//                                      // "models": [] and no current model or reasoning ids
//   }
//
// An answer is an object with at most one of
//   "result": v          reply {"id","jsonrpc","result": v}
//   "error": v           reply {"error": v,"id","jsonrpc"} (v may be null or lack a message)
//   "no_result": true    reply {"id","jsonrpc"}
//   "silent": true       no reply at all
//   "dump": true         reply with what "dump" reports (below) as the result
// and optionally
//   "id": v              reply with this id in place of the request's (say 7, or "999")
//   "delay_ms": n        reply after n ms while reading goes on (replies can overtake)
//   "before", "after": [<action>...] run before / after the reply is written
//   "stay": true         for "shutdown": keep running after the reply (the default exits 0)
// An unscripted "initialize" gets a valid result for protocol 2 and grammar 1.
//
// Actions, each {"do": <name>, ...}:
//   "send" {"value": v}                a compact JSON line
//   "burst" {"values": [v...]}         compact JSON lines, all in one write (no pause between)
//   "raw" {"text": s} | {"hex": h}     bytes as given (no LF added): bad JSON, repeated keys,
//                                      CR LF, invalid UTF-8, a last line without LF
//   "line_of" {"bytes": n}             a valid notification line of exactly n bytes plus LF
//   "flood" {"count": n, "value": v}   n copies of a JSON line
//   "stderr" {"text": s}               bytes on standard error
//   "dump"                             a "fake/dump" notification: argv, cwd, env, the fds open
//                                      at start, pid, process group, SIGPIPE disposition
//   "sleep_ms" {"ms": n}
//   "await_file" {"path": p}           wait until a file exists at p (the test's go-ahead)
//   "await_reply" {"id": s}            wait until the agent's reply to request s was read (use
//                                      it in an answer with "delay_ms", whose thread may wait)
//   "stop_reading"                     never read stdin again (and never exit by itself)
//   "close_stdout"                     close standard output
//   "crash"                            abort()
//   "exit" {"code": n}
// Inside an answer's actions and values, a string "$params.<key>" is replaced by that member
// of the request's params and "$id" by the request's id.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace fake_adapter {

struct Script {
  support::json::Value value;
  std::map<std::string, int, std::less<>> calls;  // per method, so far

  // The answer for the next call of `method`.
  support::json::Value next_answer(std::string_view method);

 private:
  support::json::Value scripted_answer(std::string_view method);
};

// Replaces "$params.<key>" and "$id" strings inside `v`.
support::json::Value substitute(const support::json::Value& v, const support::json::Value& request);

}  // namespace fake_adapter
