/* SDL's Windows core refers to COM set-up and to registry look-ups, which only its window
 * and audio code calls; the BMP loader never does. Importing ole32 and advapi32 for them
 * would load the system's C runtime at process start, before the ONNX Runtime DLL, which
 * then shares that runtime's stderr, and that stderr can no longer be pointed at the null
 * device while the GPU layer probes for adapters. These stand in for the imports and
 * refuse, as the calls would on a machine without COM or those keys. */
#include <windows.h>

static HRESULT WINAPI refuse_com_init(LPVOID reserved, DWORD flags) {
  (void)reserved;
  (void)flags;
  return E_NOTIMPL;
}

static void WINAPI no_com_uninit(void) {}

static LSTATUS WINAPI no_key_open(HKEY key, LPCWSTR name, DWORD options, REGSAM access, PHKEY out) {
  (void)key;
  (void)name;
  (void)options;
  (void)access;
  if (out) *out = NULL;
  return ERROR_FILE_NOT_FOUND;
}

static LSTATUS WINAPI no_key_query(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                   LPDWORD size) {
  (void)key;
  (void)name;
  (void)reserved;
  (void)type;
  (void)data;
  (void)size;
  return ERROR_FILE_NOT_FOUND;
}

static LSTATUS WINAPI no_key_close(HKEY key) {
  (void)key;
  return ERROR_INVALID_HANDLE;
}

HRESULT(WINAPI *__imp_CoInitializeEx)(LPVOID, DWORD) = refuse_com_init;
void(WINAPI *__imp_CoUninitialize)(void) = no_com_uninit;
LSTATUS(WINAPI *__imp_RegOpenKeyExW)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY) = no_key_open;
LSTATUS(WINAPI *__imp_RegQueryValueExW)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) = no_key_query;
LSTATUS(WINAPI *__imp_RegCloseKey)(HKEY) = no_key_close;
