#include "quorix/core/timefmt.h"
