#include "quorix/amazon_rufus/domain/models.h"

// The records are header-only; this library gives the module its own identity.
namespace quorix::amazon_rufus::domain::models {}
