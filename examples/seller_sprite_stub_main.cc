// quorix-stub-seller-sprite: serves the local SellerSprite API stand-in on 127.0.0.1 until
// it receives SIGINT or SIGTERM. Prints its base URL and the login it accepts, one per line:
//   http://127.0.0.1:PORT
//   USERNAME
//   PASSWORD
#include "examples/serve_stub.h"
#include "quorix/testing/seller_sprite_stub.h"

int main() { return quorix::examples::serve_until_signal<quorix::testing::SellerSpriteStub>(); }
