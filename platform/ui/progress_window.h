// Work that may hold the caller for a long time, run while the window system
// stays alive: the work runs on a thread of its own, and once it has taken
// longer than `delay` a small window shows the last text it reported, until
// it ends. Without an application object the work simply runs in place.
#pragma once

#include <chrono>
#include <functional>
#include <string>

using ProgressReport = std::function<void(const std::string& text)>;

void RunWithProgress(const std::string& title, std::chrono::milliseconds delay,
                     const std::function<void(const ProgressReport& report)>& work);
