// quorix-stub-seller-sprite-web: serves the local stand-in of the SellerSprite web application
// on 127.0.0.1 until it receives SIGINT or SIGTERM, for trying quorix-collect. Prints its base
// URL and the login it accepts, one per line:
//   http://127.0.0.1:PORT
//   USERNAME
//   PASSWORD
#include <signal.h>

#include <iostream>

#include "quorix/testing/seller_sprite_web_stub.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server threads start, so they inherit the mask.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  quorix::testing::SellerSpriteWebStub stub;
  std::cout << stub.base_url() << "\n"
            << quorix::testing::SellerSpriteWebStub::USERNAME << "\n"
            << quorix::testing::SellerSpriteWebStub::PASSWORD << std::endl;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
