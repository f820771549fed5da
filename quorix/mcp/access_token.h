// The MCP server framework's access-token record: what its token-verifier hook hands back
// for a token it accepts.
#pragma once

#include <string>
#include <vector>

namespace quorix::mcp::access_token {

struct AccessToken {
  // The verified token.
  std::string token;
  std::string client_id;
  std::vector<std::string> scopes;

  bool operator==(const AccessToken&) const = default;
};

}  // namespace quorix::mcp::access_token
