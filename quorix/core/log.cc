#include "quorix/core/log.h"
