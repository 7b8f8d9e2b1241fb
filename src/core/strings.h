// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Removes ASCII white space (blank, tab, CR, LF, VT, FF) from both ends.
std::string_view TrimSpace(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string ToLower(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, char sep);

// Go-style %q: the text in double quotes with escapes for quotes, backslashes and
// control characters.
std::string Quote(std::string_view s);

}  // namespace velmora
