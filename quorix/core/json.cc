#include "quorix/core/json.h"
