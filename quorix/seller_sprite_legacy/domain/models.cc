#include "quorix/seller_sprite_legacy/domain/models.h"
