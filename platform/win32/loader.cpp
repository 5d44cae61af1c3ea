/*
 * Turns a DLL name into a shared-object name and loads it with dlopen, looking beside the running
 * executable first and then on the dynamic loader's search path. GetProcAddress and FreeLibrary
 * hand the module straight to dlsym and dlclose.
 */
#include "platform/win32/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

std::string ExecutableDirectory() {
  char path[4096];
  // readlink writes no terminator, so one byte is kept free for it; a failed or empty read gives
  // an empty directory, and only the search path is then tried.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  std::string s(path);
  auto slash = s.rfind('/');
  return slash == std::string::npos ? std::string() : s.substr(0, slash);
}

}  // namespace

namespace qvl::win32 {

const char* SharedObjectNameFor(LPCSTR dllName, char* out, unsigned outSize) {
  std::string name(dllName);
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The length test keeps a bare ".dll" as it is. "C:\\Dir\\WNASPI32.DLL" becomes "wnaspi32.dll",
  // then "libwnaspi32.so".
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) {
    name = "lib" + name.substr(0, name.size() - 4) + ".so";
  }
  // A name that does not fit gives nullptr, which LoadLibraryA turns into a null module.
  if (name.size() + 1 > outSize) return nullptr;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return out;
}

}  // namespace qvl::win32

extern "C" {

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr) return nullptr;
  char soName[256];
  if (qvl::win32::SharedObjectNameFor(fileName, soName, sizeof soName) == nullptr) return nullptr;
  void* h = nullptr;
  std::string dir = ExecutableDirectory();
  if (!dir.empty()) h = dlopen((dir + "/" + soName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) h = dlopen(soName, RTLD_NOW | RTLD_LOCAL);
  return static_cast<HMODULE>(h);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || procName == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(dlsym(module, procName));
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) return FALSE;
  return dlclose(module) == 0 ? TRUE : FALSE;
}

}  // extern "C"
