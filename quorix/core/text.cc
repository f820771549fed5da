#include "quorix/core/text.h"
