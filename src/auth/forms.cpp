#include "auth/forms.h"

#include <algorithm>

#include "core/strings.h"

namespace velmora::auth {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A host-name label: 1 to 63 letters, digits or '-', not starting or ending with '-'.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

}  // namespace

bool ValidPassword(std::string_view password) {
  if (password.size() < 6 || password.size() > 20) return false;
  return std::all_of(password.begin(), password.end(), [](char c) { return IsAlnum(c) || c == '.' || c == '_'; });
}

bool ValidEmail(std::string_view email) {
  static constexpr std::string_view kLocalSymbols = "!#$%&'*+/=?^_`{|}~-";
  if (email.size() > 254) return false;
  size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  // Local part: dot-separated runs of letters, digits and the usual symbols.
  for (const auto& run : Split(email.substr(0, at), '.')) {
    if (run.empty()) return false;
    for (char c : run) {
      if (!IsAlnum(c) && kLocalSymbols.find(c) == std::string_view::npos) return false;
    }
  }
  // Host: dot-separated labels (a second '@' fails here).
  for (const auto& label : Split(email.substr(at + 1), '.')) {
    if (!ValidLabel(label)) return false;
  }
  return true;
}

}  // namespace velmora::auth
