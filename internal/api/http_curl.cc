#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/api/http_curl.h"
#include "internal/base/duration.h"
#include "internal/base/quote.h"

namespace api {
namespace {

std::string_view methodName(HTTPMethod method) { return method == HTTPMethod::kGet ? "Get" : "Post"; }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request in flight. The answer's body is taken from libcurl as the
// reader asks for it: while a megabyte of it waits unread, the transfer is
// paused, so a large answer never has to be held whole.
class CurlBodyStream final : public HTTPBodyStream {
 public:
  CurlBodyStream(const base::Context& ctx, HTTPRequest request, size_t maxBody, CurlOptions options)
      : ctx_(ctx), request_(std::move(request)), maxBody_(maxBody), options_(std::move(options)) {}

  CurlBodyStream(const CurlBodyStream&) = delete;
  CurlBodyStream& operator=(const CurlBodyStream&) = delete;

  ~CurlBodyStream() override { Detach(); }

  // Sends the request and waits until the answer's body begins or the
  // transfer has ended.
  [[nodiscard]] base::Status Start() {
    const std::string what = fmt::format("{} \"{}\"", methodName(request_.method), request_.url);
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) return std::unexpected(base::Errorf("{}: cannot create a transfer", what));

    curl_slist* headers = nullptr;
    for (const auto& h : request_.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    headers_.reset(headers);

    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
    if (request_.method == HTTPMethod::kGet) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    }
    if (request_.maxRedirects > 0) {
      // Never from https down to plain http, nor to another scheme.
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request_.maxRedirects));
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Revocation lists may be unreachable; that alone must not fail a request.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (!options_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());

    CURLM* m = multi_.get();
    end_.multiError = curl_multi_add_handle(m, e);
    if (end_.multiError != CURLM_OK) {
      Finish();
      return std::unexpected(endError_.value_or(base::Errorf("{}: cannot start the transfer", what)));
    }
    attached_ = true;
    onCancel_ = ctx_.OnCancel([m] { curl_multi_wakeup(m); });

    Pump();
    if (finished_) {
      // A body that broke off after some of it arrived is read up to the
      // break, then fails (Read), as one that breaks later does.
      if (endError_ && (end_.status <= 0 || Waiting() == 0)) return std::unexpected(*endError_);
      status_ = static_cast<int>(end_.status);
      return base::Ok();
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) return std::unexpected(base::Errorf("{}: the answer had no status", what));
    status_ = static_cast<int>(status);
    return base::Ok();
  }

  int Status() const override { return status_; }
  std::string Date() const override { return date_; }
  std::string Header(std::string_view name) const override {
    const std::string want = base::ToLowerASCII(name);
    for (auto it = answerHeaders_.rbegin(); it != answerHeaders_.rend(); ++it) {
      if (it->name == want) return it->value;
    }
    return {};
  }

  [[nodiscard]] base::Result<size_t> Read(char* buf, size_t size) override {
    if (Waiting() == 0 && !finished_) Pump();
    const size_t n = std::min(size, Waiting());
    if (n > 0) {
      std::memcpy(buf, waiting_.data() + taken_, n);
      taken_ += n;
      if (taken_ == waiting_.size()) {
        waiting_.clear();
        taken_ = 0;
      }
      return n;
    }
    if (endError_) return std::unexpected(*endError_);
    return size_t{0};
  }

 private:
  // How much of the body may wait unread before the transfer pauses.
  static constexpr size_t kMaxWaiting = 1048576;

  size_t Waiting() const { return waiting_.size() - taken_; }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<CurlBodyStream*>(user);
    const size_t len = size * n;
    if (s->Waiting() > 0 && s->Waiting() + len > kMaxWaiting) {
      s->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the data and offers it again
    }
    const size_t room = s->maxBody_ - s->received_;
    if (len > room) {
      s->waiting_.append(data, room);
      s->received_ += room;
      s->truncated_ = true;
      return 0;  // stop reading; the rest of the answer is not wanted
    }
    s->waiting_.append(data, len);
    s->received_ += len;
    return len;
  }

  // How many header lines of an answer are kept; more are dropped.
  static constexpr size_t kMaxHeaders = 100;

  // One header line of the answer, "Name: value\r\n", or the status line
  // of a further answer after a redirect, which starts the headers afresh.
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<CurlBodyStream*>(user);
    const size_t len = size * n;
    const std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      s->answerHeaders_.clear();
      s->date_.clear();
      return len;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    HTTPHeader header{base::ToLowerASCII(line.substr(0, colon)),
                      std::string(base::TrimASCIISpace(line.substr(colon + 1)))};
    if (header.name == "date") s->date_ = header.value;
    if (s->answerHeaders_.size() < kMaxHeaders) s->answerHeaders_.push_back(std::move(header));
    return len;
  }

  // Runs the transfer until body bytes wait to be read or it has ended (its
  // end, the context's end or a failure of the multi interface).
  void Pump() {
    CURLM* m = multi_.get();
    int running = 0;
    while (!finished_ && Waiting() == 0) {
      if (paused_) {
        paused_ = false;
        // May hand over the kept data at once, through OnBody.
        curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        if (Waiting() > 0) return;
      }
      if (ctx_.Done()) {
        // Takes in what has already arrived (without waiting), so that the
        // status line tells whether the answer had begun.
        curl_multi_perform(m, &running);
        end_.cancelled = true;
        Finish();
        return;
      }
      end_.multiError = curl_multi_perform(m, &running);
      if (end_.multiError != CURLM_OK) {
        Finish();
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) end_.result = msg->data.result;
      }
      if (end_.result || running == 0) {
        Finish();
        return;
      }
      if (Waiting() > 0 || paused_) return;
      end_.multiError = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (end_.multiError != CURLM_OK) {
        Finish();
        return;
      }
    }
  }

  // Ends the transfer and decides whether it was an answer.
  void Finish() {
    finished_ = true;
    if (easy_) curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &end_.status);
    end_.truncated = truncated_;
    end_.errorText = errbuf_;
    Detach();
    auto result = curlTransferResult(ctx_, request_.url, end_, "", options_.timeout, methodName(request_.method));
    if (!result) endError_ = std::move(result.error());
  }

  void Detach() {
    onCancel_.Reset();
    if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
  }

  struct EasyCleanup {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
  };
  struct MultiCleanup {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  struct ListCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };

  const base::Context ctx_;
  const HTTPRequest request_;  // libcurl reads its URL and body in place
  const size_t maxBody_;
  const CurlOptions options_;

  std::unique_ptr<CURL, EasyCleanup> easy_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<curl_slist, ListCleanup> headers_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  base::CancelRegistration onCancel_;
  bool attached_ = false;  // easy_ is in multi_

  std::string waiting_;  // body bytes not yet read, from taken_ on
  size_t taken_ = 0;
  size_t received_ = 0;  // body bytes taken from libcurl in all
  bool truncated_ = false;
  bool paused_ = false;

  bool finished_ = false;
  CurlTransferEnd end_;
  std::optional<base::Error> endError_;  // how the transfer failed, once finished
  int status_ = 0;
  std::string date_;                       // the answer's Date header
  std::vector<HTTPHeader> answerHeaders_;  // the answer's headers, names in lower case
};

class CurlHTTPClient : public HTTPClient {
 public:
  explicit CurlHTTPClient(CurlOptions options) : options_(std::move(options)) { GlobalInit(); }

  [[nodiscard]] base::Result<HTTPResponse> Post(const base::Context& ctx, const HTTPRequest& request,
                                                size_t maxBody) override {
    ASSIGN_OR_RETURN(std::unique_ptr<HTTPBodyStream> stream, Open(ctx, request, maxBody));  // a copy of request
    ASSIGN_OR_RETURN(std::string body, ReadBody(*stream, maxBody));
    return HTTPResponse{stream->Status(), std::move(body), stream->Date()};
  }

  [[nodiscard]] base::Result<std::unique_ptr<HTTPBodyStream>> Open(const base::Context& ctx, HTTPRequest request,
                                                                   size_t maxBody) override {
    const std::string what = fmt::format("{} \"{}\"", methodName(request.method), request.url);
    if (auto st = ctx.Err(); !st) return std::unexpected(base::Wrapf(st.error(), "{}", what));

    CURLU* url = curl_url();
    CURLUcode uc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
    curl_url_cleanup(url);
    if (uc != CURLUE_OK) {
      return std::unexpected(base::Error::WithDetail(
          fmt::format("parse \"{}\": {}", request.url, curl_url_strerror(uc)), std::make_shared<HTTPBuildError>()));
    }
    auto stream = std::make_unique<CurlBodyStream>(ctx, std::move(request), maxBody, options_);
    RETURN_IF_ERROR(stream->Start());
    return stream;
  }

 private:
  CurlOptions options_;
};

}  // namespace

base::Result<HTTPResponse> curlTransferResult(const base::Context& ctx, std::string_view url,
                                              const CurlTransferEnd& end, std::string body, base::Duration timeout,
                                              std::string_view method) {
  const std::string what = fmt::format("{} \"{}\"", method, url);
  const bool cutAtLimit = end.result == CURLE_WRITE_ERROR && end.truncated;
  const bool succeeded = end.result == CURLE_OK || cutAtLimit;
  if (!end.cancelled && succeeded && end.status > 0) {
    return HTTPResponse{static_cast<int>(end.status), std::move(body)};
  }
  base::Error err("");
  if (auto st = ctx.Err(); end.cancelled && !st) {
    err = base::Wrapf(st.error(), "{}", what);
  } else if (succeeded) {
    err = base::Errorf("{}: the answer had no status", what);
  } else if (end.result) {
    std::string detail = !end.errorText.empty() ? end.errorText : curl_easy_strerror(*end.result);
    if (*end.result == CURLE_OPERATION_TIMEDOUT) {
      detail += fmt::format(" (client limit {} exceeded)", base::FormatDuration(timeout));
    }
    err = base::Errorf("{}: {}", what, detail);
  } else if (end.multiError != CURLM_OK) {
    err = base::Errorf("{}: {}", what, curl_multi_strerror(end.multiError));
  } else {
    err = base::Errorf("{}: the transfer ended without a result", what);
  }
  // The answer had begun: its body broke off.
  if (end.status > 0) {
    return std::unexpected(base::Error::WithCause(err.message(), err, std::make_shared<HTTPReadError>()));
  }
  return std::unexpected(err);
}

std::shared_ptr<HTTPClient> NewCurlHTTPClient(CurlOptions options) {
  return std::make_shared<CurlHTTPClient>(std::move(options));
}

}  // namespace api
