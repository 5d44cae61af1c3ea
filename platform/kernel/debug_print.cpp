/*
 * Sends DbgPrint and DbgPrintEx output to one replaceable sink. Each call formats its line, trims
 * trailing line breaks and calls the sink outside the lock, holding a shared_ptr copy so
 * SetDebugPrintSink can swap or clear it meanwhile.
 */
#include "platform/kernel/debug_print.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// Never destroyed, so printing during static destruction still finds a live mutex.
std::mutex& SinkMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Shared so a line being delivered keeps its sink alive while another
// thread replaces it.
std::shared_ptr<const qvl::kernel::DebugPrintSink>& Sink() {
  static auto* sink = new std::shared_ptr<const qvl::kernel::DebugPrintSink>;
  return *sink;
}

void Deliver(ULONG level, PCSTR format, va_list args) {
  std::shared_ptr<const qvl::kernel::DebugPrintSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = Sink();
  }
  if (sink == nullptr) return;
  // Longer output is cut to 511 characters; vsnprintf always terminates the buffer.
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  (*sink)(level, line);
}

}  // namespace

ULONG DbgPrintEx(ULONG /*componentId*/, ULONG level, PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  Deliver(level, format, args);
  va_end(args);
  return 0;
}

ULONG DbgPrint(PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  Deliver(DPFLTR_INFO_LEVEL, format, args);
  va_end(args);
  return 0;
}

namespace qvl::kernel {

void SetDebugPrintSink(DebugPrintSink sink) {
  auto replacement = sink ? std::make_shared<const DebugPrintSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(replacement);
}

}  // namespace qvl::kernel
