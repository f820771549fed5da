#include "quorix/core/random.h"
