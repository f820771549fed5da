#include "quorix/core/values.h"
