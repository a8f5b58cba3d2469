/*
 * Runs a child with CreateProcessW over three anonymous pipes, served by threads because such
 * pipes cannot be polled. Child holds the handles and all the state the threads share under one
 * mutex. Every change is announced on one condition variable, which write, read_line and finish
 * wait on with a deadline. The readers append output until ReadFile fails, and the writer sends
 * queued input until a close is requested. finish joins all three threads once the process has
 * ended.
 */
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>

#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <thread>

#include "platform/io_error.h"
#include "support/process.h"

namespace lumaret::testing {

namespace {

// Owns one handle and closes it on reset or destruction. INVALID_HANDLE_VALUE is stored as
// nullptr, so a single test covers both failure values. Only move assignment transfers a handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Must run right after the failing call, before anything else can change GetLastError.
std::string last_error_text(const char* call) {
  return std::string(call) + ": " + io_error_text(IoError::from_os(static_cast<int>(::GetLastError())));
}

// Works in two passes: the first returns the length in wchar_t, the second converts. An empty text
// returns before either pass, because a zero length makes the call fail.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// Quotes one argument so the child's C runtime splits it back out unchanged.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // Text with no blank, quote or control whitespace goes in bare. An empty argument is quoted, so
  // it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// TRUE asks for a case-insensitive ordinal comparison, so PATH and Path count as one name.
bool same_name(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The inherited environment with the options' changes; Windows compares names without case.
std::wstring environment_block(const ProcessOptions& options) {
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> changes;
  for (const auto& [name, value] : options.env) {
    changes.emplace_back(widen(name), value ? std::optional(widen(*value)) : std::nullopt);
  }
  std::wstring block;
  wchar_t* inherited = ::GetEnvironmentStringsW();
  for (const wchar_t* e = inherited; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    std::wstring entry(e);
    // Entries such as "=C:=C:\dir" start with '='; the name ends at the next one.
    std::wstring name = entry.substr(0, entry.find(L'=', 1));
    bool changed = false;
    for (const auto& change : changes) changed = changed || same_name(change.first, name);
    // Every name in the options drops its inherited entry, whatever its case. Set values are
    // appended after the inherited ones.
    if (!changed) block.append(entry).push_back(L'\0');
  }
  if (inherited != nullptr) ::FreeEnvironmentStringsW(inherited);
  for (const auto& [name, value] : changes) {
    if (value) block.append(name).append(L"=").append(*value).push_back(L'\0');
  }
  // The block is a run of NUL-terminated strings closed by one more NUL, in the form
  // CreateProcessW expects.
  block.push_back(L'\0');
  return block;
}

}  // namespace

// Anonymous pipes cannot be polled, so a thread serves each pipe: two drain the child's
// output, one writes what the test queued for its input.
struct ChildProcess::Child {
  Handle process;
  std::string start_error;
  Clock::time_point launched;
  Handle in, out, err;
  std::mutex mutex;
  std::condition_variable changed;
  std::string pending;  // queued for standard input
  // in_open, out_open and err_open fall to false when the matching thread ends, and the waits
  // below test for that.
  bool in_open = false;
  bool close_requested = false;
  bool stdin_broken = false;
  std::string out_text, err_text;
  std::size_t out_consumed = 0;
  bool out_open = false, err_open = false;
  std::thread out_reader, err_reader, writer;

  // ReadFile fails once the child's write end is closed, for example when it exits. Each chunk,
  // and the end itself, is published under the mutex with a notify.
  void read_all(HANDLE h, std::string& text, bool& open) {
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      std::lock_guard lock(mutex);
      text.append(buffer, n);
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    open = false;
    changed.notify_all();
  }

  void write_all() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return close_requested || !pending.empty(); });
      if (close_requested) break;
      // Writes at most 64 KiB per WriteFile call. The chunk is copied out so the mutex can be
      // released, letting the test thread append or read while this call blocks on a full pipe.
      std::string chunk = pending.substr(0, 65536);
      lock.unlock();
      DWORD written = 0;
      bool ok = ::WriteFile(in.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr);
      lock.lock();
      if (!ok) {
        stdin_broken = true;
        pending.clear();
        break;
      }
      pending.erase(0, written);
      changed.notify_all();
    }
    // Closing the handle here gives the child end of file. in_open being false then ends the waits
    // in write and finish.
    in.reset();
    in_open = false;
    changed.notify_all();
  }

  template <class Done>
  bool wait(std::unique_lock<std::mutex>& lock, Done done, Clock::time_point deadline) {
    return changed.wait_until(lock, deadline, done);
  }
};

ChildProcess::ChildProcess(const std::string& binary, const ProcessOptions& options)
    : child_(std::make_unique<Child>()) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE raw[6] = {};
  bool piped = ::CreatePipe(&raw[0], &raw[1], &inheritable, 0) &&
               ::CreatePipe(&raw[2], &raw[3], &inheritable, 0) &&
               ::CreatePipe(&raw[4], &raw[5], &inheritable, 0);
  if (!piped) child_->start_error = last_error_text("CreatePipe");
  // The handles are wrapped before the failure return, so ends made by an earlier CreatePipe still
  // close. The child's ends stay local and close when the constructor returns, so once the child
  // exits no write end remains and the readers' ReadFile fails.
  Handle child_in(raw[0]), in(raw[1]), out(raw[2]), child_out(raw[3]), err(raw[4]), child_err(raw[5]);
  if (!piped) return;
  // Only the child's ends are inherited.
  for (HANDLE own : {in.get(), out.get(), err.get()}) ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // No standard input at all: an invalid handle (under Wine a NULL one leaves the child waiting).
  startup.hStdInput = options.close_stdin ? INVALID_HANDLE_VALUE : child_in.get();
  startup.hStdOutput = child_out.get();
  startup.hStdError = child_err.get();

  std::wstring command_line;
  append_argument(command_line, widen(binary));
  for (const std::string& arg : options.args) append_argument(command_line, widen(arg));
  std::wstring environment = environment_block(options);
  std::wstring working_dir = options.working_dir ? widen(*options.working_dir) : std::wstring();

  PROCESS_INFORMATION info{};
  child_->launched = Clock::now();
  // CreateProcessW may write into the command line, hence the mutable buffer.
  // CREATE_UNICODE_ENVIRONMENT matches the UTF-16 block.
  if (!::CreateProcessW(widen(binary).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                        options.working_dir ? working_dir.c_str() : nullptr, &startup, &info)) {
    child_->start_error = last_error_text("CreateProcessW") + " for " + binary;
    return;
  }
  ::CloseHandle(info.hThread);
  child_->process = Handle(info.hProcess);

  Child& c = *child_;
  c.out_open = c.err_open = true;
  // Closing the parent's read end leaves the child's standard output with no reader.
  if (options.close_stdout_reader) {
    out.reset();
    c.out_open = false;
  } else {
    c.out = std::move(out);
    c.out_reader = std::thread([&c] { c.read_all(c.out.get(), c.out_text, c.out_open); });
  }
  c.err = std::move(err);
  c.err_reader = std::thread([&c] { c.read_all(c.err.get(), c.err_text, c.err_open); });
  if (!options.close_stdin) {
    c.in = std::move(in);
    c.in_open = true;
    c.writer = std::thread([&c] { c.write_all(); });
  }
}

bool ChildProcess::started() const { return child_ && child_->process; }

const std::string& ChildProcess::start_error() const { return child_->start_error; }

// close_stdin lets the writer exit. The process is ended before the join, since the readers stop
// only once its pipe ends close.
ChildProcess::~ChildProcess() {
  close_stdin();
  if (started()) {
    ::TerminateProcess(child_->process.get(), 1);
    ::WaitForSingleObject(child_->process.get(), INFINITE);
  }
  for (std::thread* t : {&child_->writer, &child_->out_reader, &child_->err_reader}) {
    if (t->joinable()) t->join();
  }
}

bool ChildProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  Child& c = *child_;
  std::unique_lock lock(c.mutex);
  if (!c.in_open || c.close_requested) return false;
  c.pending.append(bytes);
  c.changed.notify_all();
  // An empty pending means the bytes were handed to WriteFile, not that the child read them. A
  // timeout leaves the bytes queued for finish to send.
  c.wait(lock, [&] { return c.pending.empty() || !c.in_open; }, Clock::now() + timeout);
  return c.pending.empty() && !c.stdin_broken;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  Child& c = *child_;
  std::unique_lock lock(c.mutex);
  auto has_line = [&] { return c.out_text.find('\n', c.out_consumed) != std::string::npos; };
  // Also ends when the output reader has finished, so a child that exited without a final LF is
  // not waited on until the deadline.
  c.wait(lock, [&] { return has_line() || !c.out_open; }, Clock::now() + timeout);
  std::size_t lf = c.out_text.find('\n', c.out_consumed);
  if (lf == std::string::npos) return std::nullopt;
  std::string line = c.out_text.substr(c.out_consumed, lf - c.out_consumed);
  c.out_consumed = lf + 1;
  return line;
}

// Bytes not yet handed to the pipe are dropped; the writer closes the pipe once it is idle.
void ChildProcess::close_stdin() {
  if (!child_) return;
  std::lock_guard lock(child_->mutex);
  child_->close_requested = true;
  child_->pending.clear();
  child_->changed.notify_all();
}

std::optional<ChildProcess::MemoryPeaks> ChildProcess::memory_peaks() const {
  if (!started()) return std::nullopt;
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::K32GetProcessMemoryInfo(child_->process.get(), &counters, sizeof counters)) return std::nullopt;
  return MemoryPeaks{counters.PeakWorkingSetSize, counters.PeakPagefileUsage};
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout) {
  ProcessResult result;
  Child& c = *child_;
  const auto deadline = Clock::now() + timeout;
  {
    std::unique_lock lock(c.mutex);
    // Queued input gets until the deadline to be sent before the close request drops whatever is
    // left.
    c.wait(lock, [&] { return c.pending.empty() || !c.in_open; }, deadline);
  }
  close_stdin();
  bool drained;
  {
    std::unique_lock lock(c.mutex);
    // drained is false when the deadline passed with an output still open; the process is then
    // terminated.
    drained = c.wait(lock, [&] { return !c.out_open && !c.err_open; }, deadline);
  }
  result.start_error = c.start_error;
  if (started()) {
    if (!drained) {
      result.timed_out = true;
      ::TerminateProcess(c.process.get(), 1);
    }
    ::WaitForSingleObject(c.process.get(), INFINITE);
    result.started = true;
    result.run_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.launched);
    DWORD code = 0;
    if (::GetExitCodeProcess(c.process.get(), &code)) result.exit_code = static_cast<int>(code);
    c.process.reset();
  }
  for (std::thread* t : {&c.writer, &c.out_reader, &c.err_reader}) {
    if (t->joinable()) t->join();
  }
  result.out = c.out_text.substr(c.out_consumed);
  result.err = c.err_text;
  result.stdin_broken = c.stdin_broken;
  return result;
}

// NTSTATUS codes (an exception, a failed start-up: 0xC...) read best in hex.
std::string exit_status_text(int exit_code, int) {
  // Codes from 0x80000000 upwards read in hex: -1 gives "exited with status 0xFFFFFFFF", while 3
  // gives "exited with code 3". term_signal has no use here.
  const auto code = static_cast<unsigned long>(static_cast<DWORD>(exit_code));
  if (code < 0x80000000ul) return "exited with code " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", code);
  return std::string("exited with status ") + hex;
}

}  // namespace lumaret::testing
#endif
