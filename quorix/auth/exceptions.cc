#include "quorix/auth/exceptions.h"
