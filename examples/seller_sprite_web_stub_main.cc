// quorix-stub-seller-sprite-web: serves the local stand-in of the SellerSprite web application
// on 127.0.0.1 until it receives SIGINT or SIGTERM, for trying quorix-collect. Prints its base
// URL and the login it accepts, one per line:
//   http://127.0.0.1:PORT
//   USERNAME
//   PASSWORD
#include "examples/serve_stub.h"
#include "quorix/testing/seller_sprite_web_stub.h"

int main() { return quorix::examples::serve_until_signal<quorix::testing::SellerSpriteWebStub>(); }
