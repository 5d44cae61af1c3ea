// Which family of the platform the tool runs on. The main dialog sets it at
// start; the settings store reads it to choose its root key.
#pragma once

constexpr int kPlatformWindows95 = 1;  // the Windows 95 family
constexpr int kPlatformNt = 2;
constexpr int kPlatformOther = 0xFFFF;

// kPlatformNt until the main dialog says otherwise.
extern int platformKind;
