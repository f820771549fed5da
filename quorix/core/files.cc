#include "quorix/core/files.h"
