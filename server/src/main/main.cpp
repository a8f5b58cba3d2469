#include "main/catalogue.h"
#include "mcp/request_loop.h"
#include "platform/std_streams.h"

// Arguments are ignored on purpose: the server is configured by its environment only.
int main() {
  // A client that stops reading must not kill us: lost replies are ignored and input is still served.
  lumaret::prepare_standard_streams();
  lumaret::request_loop(lumaret::make_server());
  return 0;
}
