// Outside text (a line of a file, a name, a path) as a message may show it:
// control characters escaped so they cannot drive a terminal, and cut to a
// bounded length so one huge line cannot make a huge message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvl::text {

inline constexpr std::size_t kQuoteLimit = 200;

// `text` with every C0 control, DEL, C1 control and byte that is not part
// of valid UTF-8 written as \xNN. Printable ASCII, backslashes included, and
// other valid UTF-8 stay as they are. When the result would be longer than
// `limit` bytes it is cut before that, never inside an escape or a UTF-8
// sequence, and "...(N bytes)" follows, giving the length of the whole input.
std::string Quote(std::string_view text, std::size_t limit = kQuoteLimit);

}  // namespace qvl::text
