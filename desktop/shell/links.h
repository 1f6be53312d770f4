#pragma once
// Web links that the page opens outside KELO, in the user's default browser.

#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo {

// Checks a link and returns it in its normal text form (lower-case scheme and
// host, characters that cannot stand in an address percent-encoded). Refuses
// anything but plain http and https addresses, and addresses of this machine
// or the local network given as a host name or an address literal.
Result<std::string> externalURL(std::string_view text);

}  // namespace kelo
