#include <curl/curl.h>

#include <mutex>

#include "internal/api/http_curl.h"
#include "internal/base/duration.h"

namespace app {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  size_t max_body = 0;
  std::string body;
  bool truncated = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->max_body - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stop reading; the rest of the answer is not wanted
  }
  t->body.append(data, len);
  return len;
}

// Runs the transfer of the multi handle until it reports its end, the
// context ends or the multi interface fails.
void Drive(const base::Context& ctx, CURLM* m, CurlTransferEnd& end) {
  int running = 0;
  while (true) {
    if (ctx.Done()) {
      // Takes in what has already arrived (without waiting), so that the
      // status line tells whether the answer had begun.
      curl_multi_perform(m, &running);
      end.cancelled = true;
      return;
    }
    end.multiError = curl_multi_perform(m, &running);
    if (end.multiError != CURLM_OK) return;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) end.result = msg->data.result;
    }
    if (end.result || running == 0) return;
    end.multiError = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (end.multiError != CURLM_OK) return;
  }
}

class CurlHTTPClient : public HTTPClient {
 public:
  explicit CurlHTTPClient(CurlOptions options) : options_(std::move(options)) { GlobalInit(); }

  [[nodiscard]] base::Result<HTTPResponse> Post(const base::Context& ctx, const HTTPRequest& request,
                                                size_t maxBody) override {
    const std::string what = fmt::format("Post \"{}\"", request.url);
    if (auto st = ctx.Err(); !st) return std::unexpected(base::Wrapf(st.error(), "{}", what));

    CURLU* url = curl_url();
    CURLUcode uc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
    curl_url_cleanup(url);
    if (uc != CURLUE_OK) {
      return std::unexpected(base::Error::WithDetail(
          fmt::format("parse \"{}\": {}", request.url, curl_url_strerror(uc)), std::make_shared<HTTPBuildError>()));
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi) return std::unexpected(base::Errorf("{}: cannot create a transfer", what));

    Transfer t;
    t.max_body = maxBody;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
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

    CURLM* m = multi.get();
    CurlTransferEnd end;
    end.multiError = curl_multi_add_handle(m, e);
    if (end.multiError == CURLM_OK) {
      base::CancelRegistration on_cancel = ctx.OnCancel([m] { curl_multi_wakeup(m); });
      Drive(ctx, m, end);
      on_cancel.Reset();
      curl_multi_remove_handle(m, e);
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &end.status);
    end.truncated = t.truncated;
    end.errorText = errbuf;
    return curlTransferResult(ctx, request.url, end, std::move(t.body), options_.timeout);
  }

 private:
  CurlOptions options_;
};

}  // namespace

base::Result<HTTPResponse> curlTransferResult(const base::Context& ctx, std::string_view url,
                                              const CurlTransferEnd& end, std::string body, base::Duration timeout) {
  const std::string what = fmt::format("Post \"{}\"", url);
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

}  // namespace app
