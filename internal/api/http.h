// A small HTTP transport: POST (or GET) a request, get the status and the body.
// The API client speaks to the service only through this interface, so tests
// can put a scripted transport in its place; NewCurlHTTPClient is the real
// one (HTTPS with certificate verification). Implementations are safe for
// concurrent use by several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace api {

struct HTTPHeader {
  std::string name;
  std::string value;
};

enum class HTTPMethod { kPost, kGet };

struct HTTPRequest {
  std::string url;
  std::vector<HTTPHeader> headers;  // sent in this order
  std::string body;                 // not sent with a GET
  HTTPMethod method = HTTPMethod::kPost;
  // Redirects followed, at most this many and only to https URLs (a redirect
  // elsewhere fails the request); 0: none, a redirect is the answer.
  int maxRedirects = 0;
};

// The User-Agent every request of the watcher sends: the program's name and
// version, "ambervale-watcher/<version>".
std::string UserAgent();

struct HTTPResponse {
  int status = 0;
  std::string body;  // at most the caller's limit
  std::string date;  // the answer's Date header as sent, or empty without one
};

// Marks an error of a request that could not be built (for example a
// malformed URL); nothing was sent.
class HTTPBuildError : public base::ErrorDetail {};
// Marks an error that ended the request after the answer's status line had
// arrived: a broken body, but also a time limit or a cancellation while the
// body was read.
class HTTPReadError : public base::ErrorDetail {};

// The body of an answer, read as it arrives.
class HTTPBodyStream {
 public:
  virtual ~HTTPBodyStream() = default;

  // The answer's status; never 0.
  virtual int Status() const = 0;
  // The answer's Date header as sent (the last one, surrounding blanks
  // removed), or empty without one (the default).
  virtual std::string Date() const { return {}; }
  // The value of the answer's header `name` (any letter case; the last one,
  // surrounding blanks removed), or empty without one (the default). After
  // redirects, the final answer's.
  virtual std::string Header(std::string_view /*name*/) const { return {}; }

  // Reads up to size bytes of the body into buf and returns how many; 0 at
  // the end of the body or at the caller's limit. Errors are those Post
  // gives once the status line has arrived (with an HTTPReadError detail).
  // Dropping the stream before the end abandons the rest of the answer.
  [[nodiscard]] virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
};

// The body read to its end, or up to limit bytes; the stream's error as it
// stands.
[[nodiscard]] base::Result<std::string> ReadBody(HTTPBodyStream& stream, size_t limit);

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Sends a POST request and waits for the answer. The body is read up to
  // maxBody bytes; what lies beyond is not read and is no error. The request
  // ends early, with the context's error wrapped, when ctx ends. Any other
  // failure to get an answer (name resolution, connection, TLS, time limit)
  // is an error too; so is a malformed URL (with an HTTPBuildError detail).
  // A failure after the status line has arrived carries an HTTPReadError
  // detail. An answer is returned only for a request that got one whole (up
  // to the limit), so its status is never 0.
  [[nodiscard]] virtual base::Result<HTTPResponse> Post(const base::Context& ctx, const HTTPRequest& request,
                                                        size_t maxBody) = 0;

  // Sends a POST request like Post, but returns as soon as the answer's
  // status is known; its body, up to maxBody bytes, is then read through the
  // stream while it arrives, so that a large answer need not be held whole.
  // ctx goes on bounding the reading. Errors before the status are Post's.
  // This default gets the whole answer through Post.
  [[nodiscard]] virtual base::Result<std::unique_ptr<HTTPBodyStream>> Open(const base::Context& ctx,
                                                                           HTTPRequest request, size_t maxBody);
};

struct CurlOptions {
  // Overall limit per request: connecting, sending and reading the answer.
  base::Duration timeout = std::chrono::seconds(90);
  // A file of trusted CA certificates (PEM) instead of the system's store.
  std::string caFile;
};

// The libcurl transport.
std::shared_ptr<HTTPClient> NewCurlHTTPClient(CurlOptions options = {});

}  // namespace api
