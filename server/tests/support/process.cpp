#include "support/process.h"

namespace lumaret::testing {

ProcessResult run_process(const std::string& binary, std::string_view input,
                          const ProcessOptions& options) {
  ChildProcess child(binary, options);
  if (!child.started()) {
    ProcessResult failed;
    failed.err = "could not start " + binary;
    return failed;
  }
  if (!input.empty()) child.write(input);
  return child.finish();
}

}  // namespace lumaret::testing
