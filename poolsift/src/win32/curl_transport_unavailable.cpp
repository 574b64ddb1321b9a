// The Windows build has no libcurl: WinHTTP is its transport. The entry point
// stays so both builds export the same interface; asking for it fails plainly.
#include "poolsift/errors.hpp"
#include "poolsift/transport.hpp"

namespace poolsift {

std::shared_ptr<Transport> curl_transport(CurlOptions /*options*/) {
  throw OSError("libcurl transport not built on Windows");
}

}  // namespace poolsift
