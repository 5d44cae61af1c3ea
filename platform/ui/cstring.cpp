/*
 * Implements the substring, search, formatting and string-table loading of CString over its held
 * std::string. Left, Right and Mid clamp out-of-range arguments rather than throw, and the two
 * Find overloads report a miss as -1.
 */
#include "platform/ui/cstring.h"

#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <vector>

#include "platform/ui/resource_provider.h"

// A count past the end yields the whole text, since substr stops at the end; Left(10) of "abc" is
// "abc".
CString CString::Left(int count) const {
  if (count <= 0) return {};
  return CString(m_text.substr(0, static_cast<size_t>(count)));
}

CString CString::Right(int count) const {
  if (count <= 0) return {};
  if (static_cast<size_t>(count) >= m_text.size()) return *this;
  return CString(m_text.substr(m_text.size() - static_cast<size_t>(count)));
}

// A negative start counts from 0 and a negative count takes the rest; for "abcd", Mid(1) is "bcd"
// and Mid(5, 2) is empty.
CString CString::Mid(int first, int count) const {
  if (first < 0) first = 0;
  if (static_cast<size_t>(first) >= m_text.size()) return {};
  if (count < 0) return CString(m_text.substr(static_cast<size_t>(first)));
  return CString(m_text.substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

int CString::Find(char c, int start) const {
  if (start < 0) start = 0;
  size_t at = m_text.find(c, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// Unlike the char overload, a negative start here returns -1 rather than searching from 0, and a
// null sub also returns -1.
int CString::Find(const char* sub, int start) const {
  if (!sub || start < 0) return -1;
  size_t at = m_text.find(sub, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The list is copied before the measuring pass because vsnprintf consumes args, and the writing
  // pass needs them again.
  va_copy(again, args);
  int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // An encoding error from the measuring pass leaves the text empty.
  if (needed < 0) {
    va_end(again);
    m_text.clear();
    return;
  }
  // One extra byte holds the terminator vsnprintf writes; assign then keeps only the needed
  // characters.
  std::vector<char> buffer(static_cast<size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, again);
  va_end(again);
  m_text.assign(buffer.data(), static_cast<size_t>(needed));
}

BOOL CString::LoadString(UINT id) {
  const char* text = qvl::ui::FindString(id);
  m_text = text ? text : "";
  return text != nullptr;
}

std::ostream& operator<<(std::ostream& out, const CString& text) { return out << text.str(); }
