#pragma once
// Runs a program as a child process over pipes, for end-to-end tests of the server binary.
// The POSIX form is in process_posix.cpp, the Windows form in process_win32.cpp.
#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret::testing {

struct ProcessOptions {
  std::vector<std::string> args;  // after argv[0]
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> working_dir;
  bool close_stdin = false;          // the child starts with no standard input at all
  bool close_stdout_reader = false;  // nobody reads the child's standard output
};

struct ProcessResult {
  std::string out;
  std::string err;
  bool started = false;
  std::string start_error;  // why the child could not be started
  int exit_code = -1;       // valid when the child exited
  int term_signal = 0;      // the signal that ended it, if any (POSIX only)
  bool timed_out = false;
  bool stdin_broken = false;  // the child stopped reading before all input was written
  std::chrono::milliseconds run_time{0};  // from the launch until its end was seen
  bool exited_cleanly() const { return started && exit_code == 0 && term_signal == 0 && !timed_out; }
  // How the child ended, with its standard error: what a failed test needs to say.
  std::string describe() const;
};

// An interactive child: write to its standard input and read its replies line by line.
class ChildProcess {
 public:
  ChildProcess(const std::string& binary, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  // The failed call and the system's error for it, when the child could not be started.
  const std::string& start_error() const;
  // Writes all bytes (draining the child's output meanwhile); false once the pipe is broken.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The next standard-output line without its line feed, or nothing on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void close_stdin();
  // The largest the child has been so far, while it still runs: resident memory, and its
  // address space (Linux) or committed memory (Windows), which is what an allocation takes
  // before it is touched. Nothing when the system does not say.
  struct MemoryPeaks {
    uint64_t resident = 0;
    uint64_t virtual_size = 0;
  };
  std::optional<MemoryPeaks> memory_peaks() const;
  // Closes standard input, collects the remaining output and waits for the exit.
  ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(120));

 private:
  using Clock = std::chrono::steady_clock;
#ifdef _WIN32
  struct Child;  // the process and the threads serving its pipes
  std::unique_ptr<Child> child_;
#else
  std::string start_error_;
  Clock::time_point launched_;
  template <class Done>
  bool pump(Done done, Clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  std::string out_text_;
  std::size_t out_consumed_ = 0;
  std::string err_text_;
  bool stdin_broken_ = false;
#endif
};

// "exited with code N" or the like, as an exit status reads on this system.
std::string exit_status_text(int exit_code, int term_signal);

// Runs the program to its end with the given standard input.
ProcessResult run_process(const std::string& binary, std::string_view input,
                          const ProcessOptions& options = {});

}  // namespace lumaret::testing
