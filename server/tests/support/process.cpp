/*
 * Formats how a child ended for a failing test, and runs a program to its end with fixed input
 * through ChildProcess.
 */
#include "support/process.h"

namespace lumaret::testing {

// Example: exit code 3 after 120 ms with an empty stderr gives "exited with code 3 after 120 ms;
// nothing on stderr". A failed start stops before the stderr part.
std::string ProcessResult::describe() const {
  std::string text;
  if (!started) {
    text = "could not start: " + start_error;
  } else if (timed_out) {
    text = "timed out after " + std::to_string(run_time.count()) + " ms and was killed";
  } else {
    text = exit_status_text(exit_code, term_signal) + " after " + std::to_string(run_time.count()) + " ms";
  }
  if (stdin_broken) text += ", having stopped reading its standard input";
  if (!started) return text;
  return text + (err.empty() ? "; nothing on stderr" : "; stderr:\n" + err);
}

ProcessResult run_process(const std::string& binary, std::string_view input,
                          const ProcessOptions& options) {
  ChildProcess child(binary, options);
  if (child.started() && !input.empty()) child.write(input);
  return child.finish();
}

}  // namespace lumaret::testing
