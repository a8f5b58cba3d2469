#include <csignal>

#include "main/catalogue.h"
#include "mcp/request_loop.h"

// Arguments are ignored on purpose: the server is configured by its environment only.
int main() {
  // A client that stops reading must not kill us: lost replies are ignored and input is still served.
  std::signal(SIGPIPE, SIG_IGN);
  lumaret::request_loop(lumaret::make_server());
  return 0;
}
