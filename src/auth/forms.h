// Field rules of the account forms.
#pragma once

#include <string_view>

namespace velmora::auth {

// 6 to 20 characters from letters, digits, "." and "_".
bool ValidPassword(std::string_view password);

// An e-mail address: a local part of the usual unquoted characters, "@", and a host name
// of dot-separated labels.
bool ValidEmail(std::string_view email);

}  // namespace velmora::auth
