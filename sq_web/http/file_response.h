#pragma once
// Answers for the files of the web folder that save the browser work: the file gzip-compressed
// when the request takes it, with a validator (ETag), and "304 Not Modified" when the browser
// already holds the file. A request that asks for neither gets the plain answer, byte for byte.
// Generated pages never come here: only bodies marked `negotiable` (the dispatcher's file branch).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sq_web/core/body.h"

namespace ravelin {

// Files larger than this go out as always, streamed and without a validator.
inline constexpr std::size_t kNegotiableFileBytes = 4 * 1024 * 1024;

// The value of the header `name` (any case) in the head of `request` (up to its first empty line),
// without blanks at its ends; nothing when the head has no such line. The first line wins.
std::optional<std::string> header_value(std::string_view request, std::string_view name);

// Whether an Accept-Encoding value takes gzip: a "gzip" (or "*") token whose q is not 0.
bool accepts_gzip(std::string_view accept_encoding);

// The validator of a file's content: W/"<hex>" from a 64-bit hash and the length. Weak, because
// the compressed and the plain answer carry the same one.
std::string content_etag(std::string_view content);

// Whether an If-None-Match value names `etag` ("*", or one of a comma-separated list; weak
// comparison: W/ is ignored on both sides).
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// `content` as a gzip stream; nothing when this build cannot compress (no zlib) or it fails.
std::optional<std::string> gzip_compress(std::string_view content);

// The complete answer to `request` for `body` when the request carries Accept-Encoding or
// If-None-Match, the body is negotiable and not larger than kNegotiableFileBytes: 304 for a
// matching If-None-Match, else 200 with ETag, gzip-compressed when taken and smaller. Nothing
// otherwise: the caller sends the plain answer.
std::optional<std::string> negotiated_response(const Body& body, std::string_view request);

}  // namespace ravelin
