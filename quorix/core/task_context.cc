#include "quorix/core/task_context.h"
