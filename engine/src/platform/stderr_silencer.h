#pragma once
// Points the process's standard error at the null device for the guard's lifetime.
// Code inside the runtime writes straight to the process's stderr (a GPU layer that finds
// no adapter, for one); only our own lines may appear there. Not for concurrent use.
namespace lumaret {

class StderrSilencer {
 public:
  StderrSilencer();
  ~StderrSilencer();
  StderrSilencer(const StderrSilencer&) = delete;
  StderrSilencer& operator=(const StderrSilencer&) = delete;

 private:
  int saved_fd_ = -1;
  void* saved_handle_ = nullptr;  // Windows: the STD_ERROR_HANDLE before
  void* null_handle_ = nullptr;   // Windows: the null device's handle while silenced
};

}  // namespace lumaret
