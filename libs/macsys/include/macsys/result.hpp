#pragma once

// The result type of the stand-ins in this library: a value, or the reason it
// could not be had. (The library sits below qem_common, so its errors are texts.)

#include <expected>
#include <string>

namespace macsys {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace macsys
