// The MCP caller identity: who the MCP request being served belongs to.
//
// `ApiKeyAccessGuard` (mcp/access_guard.h) sets `mcp_request_ctx` for one admitted HTTP
// request and resets it with the returned token when the request ends. The value belongs
// to the request's own task (core/task_context.h): interleaved requests on one loop and
// blocking work they hand to the pool (core::async::run_blocking) each see their own.
#pragma once

#include <optional>
#include <string>

#include "quorix/core/json.h"
#include "quorix/core/task_context.h"

namespace quorix::mcp::context {

// The identity of one MCP caller: the key it presented and, when the key was checked by
// the backend, the user's id and e-mail address as the backend gave them (null when absent).
struct McpCallerIdentity {
  std::string api_key;
  Json user_id = nullptr;
  Json email = nullptr;

  bool operator==(const McpCallerIdentity&) const = default;

  // {"api_key": ..., "user_id": ..., "email": ...} in that order.
  Json to_json() const;
};

// The request-scoped caller identity; unset outside an admitted MCP request.
const core::ContextVar<McpCallerIdentity>& mcp_request_ctx();

// The "api_key" of the identity in effect; nullopt when none is set (command-line runs,
// the standard-I/O transport, pass-through requests).
std::optional<std::string> get_current_api_key();

}  // namespace quorix::mcp::context
