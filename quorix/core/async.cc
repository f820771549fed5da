#include "quorix/core/async.h"
