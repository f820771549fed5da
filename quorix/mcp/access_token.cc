#include "quorix/mcp/access_token.h"
