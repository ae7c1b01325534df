// trelkctl --json: which commands have a structured reply, and the reply bodies read into
// JSON values. Pure functions over text, called by trelkctl's one thread; no state, no locks.
//
// The field names are the ones docs/protocol.md documents:
//   a client line  -> {"client_id", "login", "ip_addr", "mac_addr", "product", "bandwidth_up",
//                      "bandwidth_down", "nat", "dashboard", "counter_up", "counter_down",
//                      "ap", "hotspot", "network", "activity"}
//   show, info     -> an array of client objects (empty when the table is empty)
//   show N P       -> one client object
//   sh stats       -> {"groups", "queues", "clients", "max_groups", "max_queues",
//                      "max_clients", "uptime", "uptime_seconds"}
//   sh conf        -> one member per "name=value" line, the value a number when it is one
// and the replies without a structure of their own (text_json):
//   sh ver         -> {"ok": true, "version"}
//   sh curclients  -> {"ok": true, "clients"}
//   sh maxclients  -> {"ok": true, "max_clients"}
//   sh why         -> {"ok": true, "reason"} (null before the session's first refusal)
//   any other      -> {"ok": true}, with "lines" (the body) when it has any
//   a refusal      -> {"ok": false, "reason"} (refusal_json)
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace trelk {

namespace trelkctl {

// Members keep the order in which the reply lists them.
using json = nlohmann::ordered_json;

enum class ReplyKind { Text, Clients, Client, Statistics, Config, Version, CurClients, MaxClients, Why };

// The kind of reply the daemon gives to command (as sent, so recognised exactly as the daemon
// recognises it); Text for every command without a structured reply.
ReplyKind reply_kind(const std::string& command);

// The body lines of a "+OK" reply as JSON; nullopt (with *err) when a line does not have the
// documented form, which means trelkctl and the daemon disagree about the protocol.
std::optional<json> reply_json(ReplyKind kind, const std::vector<std::string>& body, std::string* err);

// A refusal, or a failure of trelkctl's own: {"ok": false, "reason": why}, the reason null when
// there is none.
json refusal_json(const std::string& why);

// One client line ("7|user07|10.0.0.5|...", fifteen fields) as an object.
std::optional<json> client_json(const std::string& line, std::string* err);

}  // namespace trelkctl

}  // namespace trelk
