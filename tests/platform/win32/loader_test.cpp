/*
 * Tests how DLL names are mapped to shared-object names, how libraries are loaded and entry points
 * found, and how missing libraries and null handles are reported.
 */
#include <gtest/gtest.h>

#include "platform/win32/loader.h"

namespace {

// The cases show case being folded and a Windows path being stripped, while a name that is already
// a shared object passes through unchanged.
TEST(Loader, DllNamesMapToSharedObjects) {
  struct Case {
    const char* dll;
    const char* so;
  } cases[] = {
      {"wnaspi32.dll", "libwnaspi32.so"},
      {"WNASPI32.DLL", "libwnaspi32.so"},
      {"C:\\WINNT\\System32\\wnaspi32.dll", "libwnaspi32.so"},
      {"libm.so.6", "libm.so.6"},
  };
  for (const Case& c : cases) {
    char out[64];
    ASSERT_NE(qvl::win32::SharedObjectNameFor(c.dll, out, sizeof out), nullptr) << c.dll;
    EXPECT_STREQ(out, c.so) << c.dll;
  }
  // Four bytes cannot hold "libwnaspi32.so" and its terminator, so the mapping reports failure
  // with nullptr.
  char tiny[4];
  EXPECT_EQ(qvl::win32::SharedObjectNameFor("wnaspi32.dll", tiny, sizeof tiny), nullptr);
}

TEST(Loader, LoadsBesideTheExecutableAndFindsEntryPoints) {
  HMODULE lib = LoadLibraryA("wnaspi32.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(GetProcAddress(lib, "GetASPI32SupportInfo"), nullptr);
  EXPECT_NE(GetProcAddress(lib, "SendASPI32Command"), nullptr);
  EXPECT_EQ(GetProcAddress(lib, "NoSuchEntryPoint"), nullptr);
  EXPECT_TRUE(FreeLibrary(lib));
}

TEST(Loader, MissingLibraryGivesNull) {
  EXPECT_EQ(LoadLibraryA("nosuchlibrary42.dll"), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
