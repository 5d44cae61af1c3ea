// The text `qvl modes --inhex` decodes: a file, or standard input for "-".
// Read with a bound, so an endless or huge input (a device node, a wrong
// file) costs at most the bound, never all memory.
#pragma once

#include <cstddef>
#include <string>

// The whole text into `text`, or false with `error` set to one line that
// names the input (quoted, see InputName) and the system's reason, or says
// it is longer than `limit` bytes.
bool ReadBoundedText(const std::string& path, std::size_t limit, std::string& text, std::string& error);

// How messages name the input: "standard input" for "-", else the path,
// escaped and cut short.
std::string InputName(const std::string& path);
