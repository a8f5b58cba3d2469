/*
 * Runs a child over three pipes with posix_spawn and moves bytes with poll. write, read_line and
 * finish all call pump, which writes queued input while it reads standard output and error, so a
 * child stuck on a full output pipe cannot stall a write. read_line returns lines from out_text_
 * and advances out_consumed_. finish closes input, waits for both outputs to end, kills the child
 * at the deadline and reaps it.
 */
#ifndef _WIN32
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>

#include "platform/io_error.h"

extern char** environ;

namespace lumaret::testing {

namespace {

// Leaves -1 behind, so later calls, the destructor's included, do nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Inherited entries survive unless the options name them, and the set values are appended after
// them. Inherited A=0, B=x, C=y with {A:"1", B:nullopt} gives C=y, A=1.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (options.env.count(name) == 0) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const ProcessOptions& options) {
  // Our own writes to a dead child must fail with EPIPE rather than kill the test.
  std::signal(SIGPIPE, SIG_IGN);

  // O_CLOEXEC keeps every pipe end out of the child except what dup2 places on descriptors 0 to 2.
  // A child holding the write end of its own input pipe would never see end of file.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    start_error_ = "pipe2: " + io_error_text(IoError::from_os(errno));
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.close_stdin) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }

  // The child gets default signal handling whatever this process ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // Ignored signals stay ignored across exec, so without this the child would inherit the SIGPIPE
  // ignore set above.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args{binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  launched_ = Clock::now();
  int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's ends were closed just above, so each output pipe reaches end of file once the
  // child exits.
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  if (options.close_stdin) close_fd(in_);
  // The child's writes to standard output then meet a pipe with no reader.
  if (options.close_stdout_reader) close_fd(out_);
  if (rc != 0) {
    start_error_ = "posix_spawn: " + io_error_text(IoError::from_os(rc)) + " for " + binary;
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    return;
  }
  pid_ = pid;
  // POLLOUT promises room for some bytes, not all of them. With input non-blocking, a large write
  // returns short instead of hanging. The outputs are read only after poll reports them ready.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
}

// finish resets pid_, so this is false after finish as well as after a failed start.
bool ChildProcess::started() const { return pid_ > 0; }

std::optional<ChildProcess::MemoryPeaks> ChildProcess::memory_peaks() const {
  if (pid_ <= 0) return std::nullopt;
  // Sizes are given in kB: "VmHWM: 2048 kB" gives 2097152 bytes. If either line is missing,
  // nothing is returned.
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
  if (status == nullptr) return std::nullopt;
  MemoryPeaks peaks;
  bool resident = false, address_space = false;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) {
      peaks.resident = kib * 1024;
      resident = true;
    } else if (std::sscanf(line, "VmPeak: %llu kB", &kib) == 1) {
      peaks.virtual_size = kib * 1024;
      address_space = true;
    }
  }
  std::fclose(status);
  if (!resident || !address_space) return std::nullopt;
  return peaks;
}

const std::string& ChildProcess::start_error() const { return start_error_; }

ChildProcess::~ChildProcess() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Moves bytes between the pipes until `done()` holds, the deadline passes or nothing is left.
template <class Done>
bool ChildProcess::pump(Done done, Clock::time_point deadline) {
  char buffer[65536];
  while (!done()) {
    pollfd fds[3];
    int count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    // Input is polled only while bytes are queued. With no descriptor left, the loop ends on
    // done()'s answer.
    if (in_ >= 0 && !pending_.empty()) fds[in_slot = count++] = {in_, POLLOUT, 0};
    if (out_ >= 0) fds[out_slot = count++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[err_slot = count++] = {err_, POLLIN, 0};
    if (count == 0) return done();
    // The time left is truncated to whole milliseconds: with 0.6 ms left, left is 0 and pump gives
    // up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int rc = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return done();

    // POLLERR or POLLHUP also lead here. A failure other than EAGAIN or EINTR, such as EPIPE once
    // the child has closed its input, drops the queue and marks input broken.
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t n = ::write(in_, pending_.data(), pending_.size());
      if (n > 0) {
        pending_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        stdin_broken_ = true;
        pending_.clear();
        close_fd(in_);
      }
    }
    for (auto [slot, fd, text] : {std::tuple{out_slot, &out_, &out_text_}, std::tuple{err_slot, &err_, &err_text_}}) {
      if (slot < 0 || fds[slot].revents == 0) continue;
      ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n > 0) {
        text->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(*fd);
      }
    }
  }
  return true;
}

bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (in_ < 0) return false;
  pending_.append(bytes);
  // Bytes left over from a timeout stay queued and go out first on the next write or finish.
  pump([&] { return pending_.empty(); }, Clock::now() + timeout);
  return pending_.empty() && !stdin_broken_;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  // Only the LF is stripped, so a CRLF line keeps its CR. Searching from out_consumed_ returns
  // each line once.
  auto has_line = [&] { return out_text_.find('\n', out_consumed_) != std::string::npos; };
  pump(has_line, Clock::now() + timeout);
  std::size_t lf = out_text_.find('\n', out_consumed_);
  if (lf == std::string::npos) return std::nullopt;
  std::string line = out_text_.substr(out_consumed_, lf - out_consumed_);
  out_consumed_ = lf + 1;
  return line;
}

void ChildProcess::close_stdin() { close_fd(in_); }

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = Clock::now() + timeout;
  // Input is flushed before stdin is closed. Both phases share one deadline, so drained being
  // false means an output was still open when it passed.
  pump([&] { return pending_.empty(); }, deadline);
  close_stdin();
  bool drained = pump([&] { return out_ < 0 && err_ < 0; }, deadline);
  result.start_error = start_error_;
  if (pid_ > 0) {
    int status = 0;
    if (!drained) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
    }
    ::waitpid(pid_, &status, 0);
    // Cleared so the destructor does not signal a process id that has already been reaped.
    pid_ = -1;
    result.started = true;
    result.run_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - launched_);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  }
  close_fd(out_);
  close_fd(err_);
  result.out = out_text_.substr(out_consumed_);
  result.err = err_text_;
  result.stdin_broken = stdin_broken_;
  return result;
}

std::string exit_status_text(int exit_code, int term_signal) {
  // A signal takes precedence: 9 gives "killed by signal 9 (" followed by the system's name for
  // it.
  if (term_signal != 0) {
    return "killed by signal " + std::to_string(term_signal) + " (" + ::strsignal(term_signal) + ")";
  }
  return "exited with code " + std::to_string(exit_code);
}

}  // namespace lumaret::testing
#endif
