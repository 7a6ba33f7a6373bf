// Builds without zlib (the Windows cross build has none): files go out uncompressed, still with
// their validator and 304.
#include "sq_web/http/file_response.h"

namespace ravelin {

std::optional<std::string> gzip_compress(std::string_view) { return std::nullopt; }

}  // namespace ravelin
