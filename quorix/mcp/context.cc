/*
 * Reads the request's caller identity from a single process-wide context variable that is created
 * on first use, and serializes an identity as its three fields in order.
 */
#include "quorix/mcp/context.h"

namespace quorix::mcp::context {

Json McpCallerIdentity::to_json() const {
  Json out = Json::object();
  out["api_key"] = api_key;
  out["user_id"] = user_id;
  out["email"] = email;
  return out;
}

const core::ContextVar<McpCallerIdentity>& mcp_request_ctx() {
  static const core::ContextVar<McpCallerIdentity> var("mcp_request_ctx");
  return var;
}

std::optional<std::string> get_current_api_key() {
  auto identity = mcp_request_ctx().get();
  if (!identity) return std::nullopt;
  return identity->api_key;
}

}  // namespace quorix::mcp::context
