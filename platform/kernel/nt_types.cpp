/*
 * Counted-string helpers. RtlInitUnicodeString measures a terminated wide string and points at it,
 * while Widen and Narrow convert between narrow text and wide text one code unit at a time.
 */
#include "platform/kernel/nt_types.h"

void RtlInitUnicodeString(UNICODE_STRING* destination, PCWSTR source) {
  std::size_t n = 0;
  if (source != nullptr) {
    while (source[n] != 0) ++n;
  }
  destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  // A null source gives a length of 0 and a maximum of 0; u"ab" gives Length 4 and MaximumLength
  // 6, which includes the terminator.
  destination->MaximumLength = static_cast<USHORT>(source ? (n + 1) * sizeof(WCHAR) : 0);
  destination->Buffer = const_cast<PWSTR>(source);
}

namespace qvl::kernel {

std::u16string Widen(const char* narrow) {
  std::u16string out;
  // Each byte is widened by its unsigned value; a null pointer gives an empty string.
  for (const char* p = narrow; p && *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

std::string Narrow(const UNICODE_STRING& wide) {
  std::string out;
  for (std::size_t i = 0; i < wide.Length / sizeof(WCHAR); ++i) {
    WCHAR c = wide.Buffer[i];
    // Any code unit above 0x7F becomes '?'.
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::string Narrow(PCWSTR wide) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, wide);
  return Narrow(s);
}

}  // namespace qvl::kernel
