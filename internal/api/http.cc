/*
 * Supplies what every transport shares: the default Open fetches the whole answer through Post and
 * serves it from memory as a stream, so a client that implements just Post still works for
 * streaming callers. ReadBody goes the other way and gathers a stream into one string.
 */
#include "internal/api/http.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/buildinfo/buildinfo.h"

namespace api {
namespace {

// An answer that has arrived whole.
class WholeBody : public HTTPBodyStream {
 public:
  explicit WholeBody(HTTPResponse response) : response_(std::move(response)) {}

  int Status() const override { return response_.status; }
  std::string Date() const override { return response_.date; }

  base::Result<size_t> Read(char* buf, size_t size) override {
    // At the end n is 0, the end-of-body signal; pos_ never passes the body's size, so the
    // subtraction cannot wrap.
    const size_t n = std::min(size, response_.body.size() - pos_);
    std::memcpy(buf, response_.body.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  HTTPResponse response_;
  size_t pos_ = 0;
};

}  // namespace

std::string UserAgent() { return fmt::format("ambervale-watcher/{}", buildinfo::kVersion); }

base::Result<std::string> ReadBody(HTTPBodyStream& stream, size_t limit) {
  constexpr size_t kPiece = 65536;
  std::string body;
  while (body.size() < limit) {
    const size_t have = body.size();
    const size_t want = std::min(kPiece, limit - have);
    body.resize(have + want);
    auto got = stream.Read(body.data() + have, want);
    if (!got) return std::unexpected(std::move(got.error()));
    // Read may return less than asked, so the unused tail is cut off. With a limit of 100000 and a
    // full first piece, the second asks for 34464.
    body.resize(have + *got);
    if (*got == 0) break;
  }
  return body;
}

base::Result<std::unique_ptr<HTTPBodyStream>> HTTPClient::Open(const base::Context& ctx, HTTPRequest request,
                                                               size_t maxBody) {
  ASSIGN_OR_RETURN(HTTPResponse response, Post(ctx, request, maxBody));
  return std::make_unique<WholeBody>(std::move(response));
}

}  // namespace api
